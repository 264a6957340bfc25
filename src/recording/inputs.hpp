#pragma once
// What one FFmpeg of a recording reads: the capture it is asked to try (in order), the pipes
// its sound and its Wayland picture come through (named for FFmpeg), the grants of the
// picture, the microphone's way in, and the feeds that fill those pipes, released in one order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feeds/pipe_maker.hpp"
#include "feeds/screen_cast_feed.hpp"
#include "feeds/sound_feed.hpp"
#include "platform/capture_api.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/record_config.hpp"

namespace ekr {

// The pipe for the sound start numbered `counter` in this run: a named pipe in the gdigrab
// vocabulary, a FIFO in the private runtime folder in the x11grab one. The system's reason
// when that folder cannot be had.
[[nodiscard]] std::expected<std::string, std::string> audio_pipe_name(platform::CaptureApi api,
                                                                      uint64_t counter);

// New pipes for the sound (in `api`'s vocabulary) and for the Wayland picture, each under a
// name of its own.
[[nodiscard]] PipeMaker sound_pipe_maker(platform::CaptureApi api);
[[nodiscard]] PipeMaker video_pipe_maker();

// What the restore token of a grant is kept under: one per kind of source, and one per
// monitor when every monitor gets its own file (each is its own grant).
std::string screen_cast_token_key(const RecordConfig& cfg, std::optional<std::size_t> per_monitor);

// The Wayland picture of a recording (the source and frame rate of `cfg`); the error is the
// full text for the user.
[[nodiscard]] std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast(
    const RecordConfig& cfg, const std::string& token_key, const CastCut& cut = {});

// FFmpeg's input for the feed's current part.
[[nodiscard]] ffargs::VideoInput screen_cast_input(const ScreenCastFeed& feed);

// The feeds one FFmpeg reads. Whoever lets them go, they go in one order: the picture first
// (FFmpeg's video input ends before its sound), then the system sound (its capture, then its
// keep-alive), then the microphone.
class RecordingFeeds {
 public:
  RecordingFeeds() = default;
  RecordingFeeds(RecordingFeeds&& other) noexcept;
  RecordingFeeds& operator=(RecordingFeeds&& other) noexcept;
  ~RecordingFeeds() { release(); }

  // With `end_picture_part` the picture's current part ends as well: the cast is shared with
  // the recording, which keeps it from part to part, so letting go of it here is not enough
  // to end FFmpeg's video input.
  void release(bool end_picture_part = false);

  // Shared with the recording on Wayland, which keeps it from part to part.
  std::shared_ptr<ScreenCastFeed> screen_cast;
  std::unique_ptr<SoundFeed> system_audio;
  std::unique_ptr<SoundFeed> microphone;  // when the program reads it itself
};

// Everything one FFmpeg of a recording reads.
struct RecordingInputs {
  std::vector<ffargs::VideoInput> videos;  // the captures to try, in order
  ffargs::AudioInputs audio;
  RecordingFeeds feeds;
};

// Starts the feeds and settles the inputs of one FFmpeg for `monitor_index` (nullopt: the
// source as a whole) of the monitors the start was planned with. With `resumed_cast` (the
// picture of the parts before, on Wayland) the next part reads its next FIFO instead of
// asking the desktop again. The error is the full user text; whatever had started is
// released.
[[nodiscard]] std::expected<RecordingInputs, std::string> open_inputs(
    platform::CaptureApi api, const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const ffargs::FfmpegFeatures& features,
    const std::shared_ptr<ScreenCastFeed>& resumed_cast);

}  // namespace ekr
