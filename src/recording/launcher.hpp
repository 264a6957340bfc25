#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feeds/screen_cast_feed.hpp"
#include "platform/process.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/inputs.hpp"
#include "recording/pace.hpp"
#include "recording/record_config.hpp"

namespace ekr {

class EncoderCheck;

// One running FFmpeg of a recording. Member order matters: the child goes first so the
// feeds outlive nothing they feed.
struct RecordingProcess {
  platform::Child child;
  platform::UniqueFd stdin_pipe;
  std::string output_path;
  std::string log_path;
  uint32_t fps = 0;               // as asked for; with has_audio, for the stop's catch-up
  bool has_audio = false;         // system audio or a microphone
  uint64_t log_checked = 0;       // how far the recording watcher has read log_path
  std::string encoder;            // the video encoder that opened
  std::vector<std::string> args;  // FFmpeg's arguments
  bool pushing = false;           // also streamed live (Push LAN)
  bool push_failure_told = false;
  PaceWatch pace;  // the recording watcher's view of the encoder's speed
  // What it reads: the picture on Wayland and the sound it gets through pipes.
  RecordingFeeds feeds;
  // A region's outline on the screen while this part records (Wayland with layer-shell).
  platform::Child region_outline;
};

struct LaunchOptions {
  std::chrono::milliseconds early_exit_check{500};
  // A hardware encoder can take longer than the check above to fail on a busy machine.
  // After it, an attempt still counts as ending early until FFmpeg says it has opened its
  // encoders and output (it prints "Output #0"), for at most this long.
  std::chrono::milliseconds ready_limit{10000};
  // When set, hardware encoders it knows cannot open are not tried.
  EncoderCheck* encoders = nullptr;
  // Tried first when set (the encoder a recording already uses, for its next part); the
  // other candidates only when it fails now.
  std::string prefer_encoder;
  // The picture of the parts before (Wayland, paused): the next part reads its next FIFO
  // instead of asking the desktop again.
  std::shared_ptr<ScreenCastFeed> screen_cast;
};

// Starts FFmpeg for one output file, trying encoder candidates in order. `monitors` is the
// monitor list the whole start was planned with, read once for all its files. With
// `push_url` (checked before) the recording is also streamed live there.
[[nodiscard]] std::expected<RecordingProcess, std::string> start_ffmpeg(
    platform::CaptureApi api, const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const std::string& output_path,
    const std::string& log_suffix, const std::string& log_dir, const LaunchOptions& opts = {},
    const std::optional<std::string>& push_url = std::nullopt);

}  // namespace ekr
