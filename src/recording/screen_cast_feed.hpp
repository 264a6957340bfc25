#pragma once
// The picture of a recording on Wayland: a screen cast the desktop granted, written into a
// FIFO as raw frames at the recording's frame rate for FFmpeg to read.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.hpp"
#include "platform/screen_cast.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/record_config.hpp"

namespace ekr {

class ScreenCastFeed {
 public:
  ScreenCastFeed(std::unique_ptr<platform::ScreenCast> cast,
                 std::unique_ptr<platform::AudioPipeServer> fifo, platform::CastFrame first,
                 uint32_t fps);
  ScreenCastFeed(const ScreenCastFeed&) = delete;
  ScreenCastFeed& operator=(const ScreenCastFeed&) = delete;
  // Stops the writer (FFmpeg sees the end of its video input), then the cast.
  ~ScreenCastFeed();

  // FFmpeg's input for these frames.
  [[nodiscard]] ffargs::VideoInput video_input() const;
  // The user's text when the desktop ended the cast; nullopt while it runs.
  [[nodiscard]] std::optional<std::string> ended() const;
  // Frames written to FFmpeg and, of them, ones the desktop sent (the rest repeat a frame).
  [[nodiscard]] uint64_t frames_written() const { return written_.load(); }
  [[nodiscard]] uint64_t frames_received() const { return received_.load(); }

 private:
  void run();

  std::unique_ptr<platform::ScreenCast> cast_;
  std::unique_ptr<platform::AudioPipeServer> fifo_;
  platform::CastFrame frame_;
  uint32_t fps_;
  std::atomic<bool> stop_{false}, resized_{false};
  std::atomic<uint64_t> written_{0}, received_{0};
  // Moments of the frame rate that passed while FFmpeg held the writer up: no frame for them.
  std::atomic<uint64_t> skipped_{0};
  std::thread writer_;
};

// What the restore token of a grant is kept under: one per kind of source, and one per
// monitor when every monitor gets its own file (each is its own grant).
std::string screen_cast_token_key(const RecordConfig& cfg, std::optional<std::size_t> per_monitor);

// A cast the desktop granted and the first frame it sent.
struct GrantedCast {
  std::unique_ptr<platform::ScreenCast> cast;
  platform::CastFrame first;
};

// Asks the desktop for the picture with the grant kept under `token_key` (so the user
// chooses once; a grant the desktop no longer takes is dropped and the user asked), keeps
// the new grant and waits for the first frame. The error is the desktop's or system's reason.
[[nodiscard]] std::expected<GrantedCast, std::string> open_granted_cast(
    platform::ScreenCastRequest req, const std::string& token_key);

// open_granted_cast for a recording, then writes its frames. The error is the full text
// for the user.
[[nodiscard]] std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast_feed(
    const RecordConfig& cfg, const std::string& token_key);

}  // namespace ekr
