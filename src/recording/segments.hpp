#pragma once
// A recording is written in parts: each FFmpeg run (the start, each resume after a pause)
// writes one Matroska file into a private folder beside the target file, together with a
// manifest. The stop joins the parts into the target; a recording cut short by a crash is
// joined at the next start. Nothing is deleted before the joined file has been checked.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_api.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/record_config.hpp"

namespace ekr {

class ScreenCastFeed;

// One part: its file name inside the folder and, once known, how much of it was recorded
// before the pause or stop (FFmpeg goes on a moment longer, until it reads "q").
struct SegmentEntry {
  std::string file;
  std::optional<double> until;
};

// What the join needs to know about a recording, kept in the folder as manifest.json.
struct SegmentManifest {
  std::string target;                  // the file the user gets
  std::string container;               // "mp4", "mkv" or "webm"
  std::string audio_codec;             // "" without sound; the codec the join re-encodes with
  std::string audio_bitrate;           // e.g. "128k"
  std::string encoder;                 // the video encoder every part uses
  std::vector<std::string> args;       // the first part's FFmpeg arguments
  std::vector<SegmentEntry> segments;  // in recording order
  int64_t program_pid = 0;             // the Ekranolog that records it
  int64_t ffmpeg_pid = 0;              // the FFmpeg writing the last part, 0 while none does
};

[[nodiscard]] std::string manifest_to_json(const SegmentManifest& m);
[[nodiscard]] std::expected<SegmentManifest, std::string> manifest_from_json(std::string_view text);
[[nodiscard]] std::expected<void, std::string> write_manifest(const std::string& folder,
                                                              const SegmentManifest& m);
[[nodiscard]] std::expected<SegmentManifest, std::string> read_manifest(const std::string& folder);

// The parts' folder of a target file ("…/name.mp4" → "…/name.mp4.parts").
[[nodiscard]] std::string segment_folder(const std::string& target);
// The n-th part's file name (from 0): "part_001.mkv", …
[[nodiscard]] std::string segment_name(std::size_t n);
// What a new manifest says about the sound, from the recording's settings.
void describe_audio(const RecordConfig& cfg, SegmentManifest& m);

// Seconds of a media file as FFmpeg reads it: its stated duration, or, for a file cut off
// before its end was written, how far its packets reach. nullopt when FFmpeg cannot open it.
[[nodiscard]] std::optional<double> media_seconds(const std::string& ffmpeg,
                                                  const std::string& path);
// "Duration: 00:01:02.50" in FFmpeg's report of its input, and the last "time=" of a run.
[[nodiscard]] std::optional<double> reported_duration(std::string_view log);
[[nodiscard]] std::optional<double> last_progress_time(std::string_view log);

// FFmpeg's arguments for joining `parts` (how many of them) into `out`: the picture copied,
// the sound copied from a single part and otherwise encoded once across the joins, with
// silence filling any gap, so that no click is heard and the sound stays in step.
[[nodiscard]] std::vector<std::string> join_args(const SegmentManifest& m,
                                                 const std::string& list_path, std::size_t parts,
                                                 const std::string& out);

struct JoinResult {
  std::string path;  // the finished file
  double seconds = 0;
};
// Joins the parts into the target file (a free name beside it, should the target exist),
// checks the result opens and has the parts' length, then removes the folder. On failure
// the folder stays as it was and the answer names it.
[[nodiscard]] std::expected<JoinResult, std::string> join_segments(const std::string& ffmpeg,
                                                                   const std::string& folder);

// A running recording's bookkeeping: one output per file (one per monitor with "one file
// per monitor"), and what each next part is started with.
struct SegmentedOutput {
  std::string folder;
  std::string registry_entry;  // the start-up's note that this folder may need finishing
  SegmentManifest manifest;
  std::optional<std::size_t> monitor_index;
  std::string log_suffix;
  std::optional<std::string> push_url;  // every part streams live to the same address
  // Wayland: the desktop's cast of this output, kept open from the start to the stop.
  std::shared_ptr<ScreenCastFeed> screen_cast;
};

struct SegmentedRecording {
  std::vector<SegmentedOutput> outputs;
  RecordConfig config;
  std::vector<ffargs::Rect> monitors;  // as read at the start: every part records the same
  std::string log_dir;
  // As asked at the start: every part speaks the same capture vocabulary.
  platform::CaptureApi api = platform::CaptureApi::X11grab;
  bool paused = false;
  std::chrono::steady_clock::duration recorded{};  // of the parts before the running one
  std::chrono::steady_clock::time_point part_began;

  [[nodiscard]] std::vector<std::string> targets() const;
  // Recorded time, pauses left out.
  [[nodiscard]] uint64_t recorded_seconds() const;
};

// Creates the folder with its manifest and notes it for the next start.
[[nodiscard]] std::expected<SegmentedOutput, std::string> open_segmented_output(
    const std::string& target, const RecordConfig& cfg, const std::string& log_dir);
// Adds the next part's name to the manifest (before its FFmpeg starts, so a crash at any
// moment leaves it listed) and returns its path.
[[nodiscard]] std::expected<std::string, std::string> begin_segment(SegmentedOutput& out);
// Notes, at a pause or stop, how far into its file the current part was recorded: from
// the first frame (the picture's start in FFmpeg's log) to now.
void note_segment_end(SegmentedOutput& out, const std::string& log_path);
// Records which FFmpeg writes the part (0: none any more) and, the first time, its
// encoder and arguments.
void note_segment_writer(SegmentedOutput& out, int64_t ffmpeg_pid, const std::string& encoder,
                         const std::vector<std::string>& args);
// Removes a folder of a start that failed, with its note.
void abandon_segmented_output(const SegmentedOutput& out);
// Joins an output's parts; on success the start-up's note goes too.
[[nodiscard]] std::expected<JoinResult, std::string> finish_segmented_output(
    const std::string& ffmpeg, const SegmentedOutput& out);

// The start-up's notes: a folder each recording is written to, left by a recording that
// has not been joined yet (the program was killed or crashed).
[[nodiscard]] std::string registry_folder(const std::string& log_dir);

struct RecoveryReport {
  std::vector<std::string> finished;  // joined files
  std::vector<std::string> failed;    // messages naming the folders left in place
};
// Finishes every recording a program before this one left unfinished. A recording whose
// program still runs is left alone; an FFmpeg still closing its last part is waited for,
// up to `ffmpeg_wait`.
[[nodiscard]] RecoveryReport recover_unfinished(const std::string& ffmpeg,
                                                const std::string& log_dir,
                                                std::chrono::milliseconds ffmpeg_wait);
// The user's text of a report ("" when there was nothing to do).
[[nodiscard]] std::string recovery_message(const RecoveryReport& r);

}  // namespace ekr
