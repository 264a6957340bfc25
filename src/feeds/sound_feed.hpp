#pragma once
// One sound of a recording, system sound or a microphone: the capture thread that moves it
// into a pipe (and, for a playback device, the keep-alive thread beside it).
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "feeds/pipe_maker.hpp"
#include "feeds/sound_pump.hpp"
#include "platform/mix_format.hpp"

namespace ekr {

class SoundFeed {
 public:
  SoundFeed(std::string pipe_name, MixFormat format, std::shared_ptr<std::atomic<bool>> stop_flag);
  SoundFeed(const SoundFeed&) = delete;
  SoundFeed& operator=(const SoundFeed&) = delete;
  // Sets the stop flag, joins the capture thread, then the keep-alive thread.
  ~SoundFeed();

  [[nodiscard]] const std::string& pipe_name() const { return pipe_name_; }
  [[nodiscard]] const MixFormat& format() const { return format_; }
  // Seconds of sound (silence included) written so far to FFmpeg's current connection.
  [[nodiscard]] double seconds_delivered() const;
  // The user's text when the device could not be captured for FFmpeg's latest connection
  // and the track is silence instead; waits at most `limit` for that to be known.
  [[nodiscard]] std::optional<std::string> silence_warning(std::chrono::milliseconds limit) const;

  std::thread capture_thread;
  std::thread keepalive_thread;
  // Counted by the capture thread.
  std::shared_ptr<std::atomic<uint64_t>> delivered_frames =
      std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<audio::OpenOutcome> open_outcome = std::make_shared<audio::OpenOutcome>();
  // Where FFmpeg's picture begins; the launcher points it at FFmpeg's log.
  std::shared_ptr<audio::PictureClock> picture = std::make_shared<audio::PictureClock>();

 private:
  std::string pipe_name_;
  MixFormat format_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
};

// Probes the playback device, makes the pipe and starts keep-alive then capture. The error
// is the full user text ("Nie można uruchomić nagrywania dźwięku systemowego: {}").
[[nodiscard]] std::expected<std::unique_ptr<SoundFeed>, std::string> start_system_sound(
    const std::string& device_id, const PipeMaker& make_pipe);

// The same for a microphone the program reads itself (see platform::open_microphone), with
// no keep-alive. The error is the system's reason.
[[nodiscard]] std::expected<std::unique_ptr<SoundFeed>, std::string> start_microphone_sound(
    const std::string& source, const PipeMaker& make_pipe);

}  // namespace ekr
