#pragma once
// The system-audio part of one recording: the pipe FFmpeg reads, and the capture and
// keep-alive threads that feed it.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "audio/pump.hpp"
#include "platform/capture_api.hpp"
#include "platform/mix_format.hpp"

namespace ekr {

class SystemAudioCapture {
 public:
  SystemAudioCapture(std::string pipe_name, MixFormat format,
                     std::shared_ptr<std::atomic<bool>> stop_flag);
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;
  // Sets the stop flag, joins the capture thread, then the keep-alive thread.
  ~SystemAudioCapture();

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

// The pipe for the system-audio start numbered `counter` in this run: a named pipe in
// the gdigrab vocabulary, a FIFO in the private runtime folder in the x11grab one. The
// system's reason when that folder cannot be had.
[[nodiscard]] std::expected<std::string, std::string> audio_pipe_name(platform::CaptureApi api,
                                                                      uint64_t counter);

// Probes the device, creates the pipe (named for `api`) and starts keep-alive then capture. The
// error is the full user text ("Nie można uruchomić nagrywania dźwięku systemowego: {}").
[[nodiscard]] std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start_system_audio(
    platform::CaptureApi api, const std::string& device_id);

// The same for a microphone the program reads itself (see platform::open_microphone), with
// no keep-alive. The error is the system's reason; the caller then lets FFmpeg read it.
[[nodiscard]] std::expected<std::unique_ptr<SystemAudioCapture>, std::string>
start_microphone_audio(platform::CaptureApi api, const std::string& source);

}  // namespace ekr
