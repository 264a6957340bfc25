#pragma once
#include <ctime>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "recording/app_state.hpp"
#include "sources/monitors.hpp"

namespace ekr {

struct RecordResult {
  std::string status;
  std::vector<std::string> paths;
  // A started recording that may not get far (little free space), a stopped one that lost
  // frames or sound to a slow encoder; answered as "warning" only when there is one.
  std::string warning;
};
nlohmann::ordered_json to_json(const RecordResult& r);

// The answer of toggle_pause: the new state and the recorded time, pauses left out.
struct PauseState {
  bool paused = false;
  uint64_t seconds = 0;
};
nlohmann::ordered_json to_json(const PauseState& p);

// Output file naming, pure so it can be tested.
std::string output_extension(const std::string& format);
std::string per_monitor_path(const std::string& path, std::size_t index);
// "STEM.EXT", or "STEM_2.EXT", "STEM_3.EXT", … when that name (or, with monitors > 0, one of
// its per-monitor names) is taken: FFmpeg is told to overwrite, so a recording made within
// the same second as the last one must not get its name.
std::string free_output_path(const std::string& stem, const std::string& ext, std::size_t monitors,
                             const std::function<bool(const std::string&)>& taken);
// Where a recording goes: the output folder, the folder its files go in (with the
// pattern's sub-folders), the first file's path (per-monitor files add "_monN" to it) and
// the name the user sees, relative to the output folder.
struct OutputPlan {
  std::string folder;
  std::string dir;
  std::string path;
  std::string name;
};
// {monitor} of the file-name pattern: the chosen monitor's name, or "all".
std::string monitor_name(const RecordConfig& cfg,
                         const std::vector<sources::MonitorInfo>& monitors);
// files_per_monitor: 0 for one file, else the number of per-monitor files.
OutputPlan plan_output(const RecordConfig& cfg, const std::vector<sources::MonitorInfo>& monitors,
                       const std::tm& now, std::size_t files_per_monitor,
                       const std::function<bool(const std::string&)>& taken);
// The command: the name (and path) the next recording of this configuration gets now.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> preview_file_name(
    const std::string& config);
// monitor_index for a single-process recording.
std::optional<std::size_t> single_monitor_index(const RecordConfig& cfg);

[[nodiscard]] std::expected<RecordResult, std::string> start_recording(AppState& state,
                                                                       const std::string& config);
[[nodiscard]] std::expected<RecordResult, std::string> stop_recording(AppState& state);
// The stop itself, main lock held and recording: asks every FFmpeg to finish (after letting
// encoders catch up, if asked), waits, judges each exit and file, joins each file's parts
// and leaves the state idle.
[[nodiscard]] std::expected<RecordResult, std::string> finish_recording(AppState& state,
                                                                        bool let_catch_up);
// Free space below which a recording is not started and a running one is stopped.
uint64_t free_space_floor(const AppState& state);
// Checks a running recording once, without waiting for a busy main lock. When FFmpeg has
// ended by itself, cannot write, or the disk is nearly full, it finishes the recording,
// keeps the outcome for the next stop_recording, publishes it to the page and returns it.
// An encoder that falls behind the capture is told to the page once ("recording-warning")
// while the recording goes on; that returns nullopt.
std::optional<std::string> check_running_recording(AppState& state);
// Starts the thread that runs check_running_recording while the program lives.
void start_recording_watch(AppState& state);
// Pauses a running recording (its current parts closed) or resumes a paused one (the next
// parts started with the same inputs and encoder).
[[nodiscard]] std::expected<PauseState, std::string> toggle_pause(AppState& state);
void stop_all_for_exit(AppState& state);
// The recording's state as every view of it shows it: {"type":"state","state":"idle",
// "recording" or "paused","seconds":N} (recorded seconds, pauses left out). Main lock held.
nlohmann::ordered_json state_event(const AppState& state);
// The same, read under the main lock (waits for a start or stop under way).
nlohmann::ordered_json current_state_event(AppState& state);
// Tells every listener the state after a change (main lock held, so the events keep the
// order of the changes). `outcome`, when given, is what ended or started it: its files and
// warning ("path", "paths", "warning"), or why it failed ("error").
void publish_state(AppState& state,
                   const std::expected<RecordResult, std::string>* outcome = nullptr);
// Whether a recording runs (paused or not); waits for a start or stop under way.
bool is_recording(AppState& state);
// In the background, finishes every recording an earlier run left in parts (killed or
// crashed) and keeps what the page is to be told, announced by a "notice" event. Called
// once, before the first command.
void start_recovery(AppState& state);
// The notice kept for the page, once ("" when there is none).
std::string take_notice(AppState& state);
// Terminates what still runs, releases audio, empties the list (main lock held).
void discard_processes(RecordingState& rs);

}  // namespace ekr
