#pragma once
// The capture loop that copies loopback audio into FFmpeg's pipe, filling gaps with
// silence, and the loop that keeps a silent render stream alive.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio.hpp"
#include "platform/pipe.hpp"

namespace ekr::audio {

// What opening the device gave for FFmpeg's latest connection, so the start can tell the
// user when the recording's sound will be silence.
class OpenOutcome {
 public:
  void connected();
  void opened();
  void failed(std::string why);
  // The latest connection's failure ("" when the device opened); nullopt when no connection
  // got that far within `limit`.
  [[nodiscard]] std::optional<std::string> wait(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool known_ = false;
  std::string failure_;
};

// Where FFmpeg's picture time line begins, in wall-clock time. FFmpeg starts each input's
// time line at that input's first packet, and it opens the sound's pipe only after grabbing
// its first frames: timed from its own connection, the sound would come early in the file.
// The launcher tells where to read it (FFmpeg's log); the capture asks once per connection.
class PictureClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  void follow(std::function<std::optional<WallTime>()> read);
  [[nodiscard]] std::optional<WallTime> start() const;

 private:
  mutable std::mutex mutex_;
  std::function<std::optional<WallTime>()> read_;
};

struct CaptureParams {
  std::string device_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::unique_ptr<platform::PipeServer> pipe;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  // Bytes per frame of the device's format. When known, a client whose device cannot be
  // opened gets silence for as long as it reads; when 0 it is dropped.
  uint32_t frame_size = 0;
  // Frames written to the current client so far, silence included (optional): how far
  // FFmpeg's audio input reaches, for the stop.
  std::shared_ptr<std::atomic<uint64_t>> delivered_frames = {};
  std::shared_ptr<OpenOutcome> outcome = {};  // optional
  // When it knows the picture's start, the sound's time line begins there too (optional).
  std::shared_ptr<PictureClock> picture = {};
  // The source may hand its sound over in long blocks (some microphones): a pause as long as
  // its longest block so far is waited out before it counts as quiet.
  bool long_blocks = false;
};
// Thread body: serves one client after another until the stop flag is set.
void capture(CaptureParams params);

struct KeepaliveParams {
  std::string device_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};
// Thread body: renders silence on the device until the stop flag is set.
void keepalive(KeepaliveParams params);

// The same loops over a chosen way of opening the device's streams, so they can run
// against scripted streams. capture() and keepalive() use the platform's.
using LoopbackOpener =
    std::function<std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError>(
        const std::string& device_id)>;
using KeepaliveOpener =
    std::function<std::expected<std::unique_ptr<platform::KeepaliveStream>, platform::OpenError>(
        const std::string& device_id)>;
void capture_with(CaptureParams params, const LoopbackOpener& open);
void keepalive_with(KeepaliveParams params, const KeepaliveOpener& open);

// How much silence goes before a connection's first packet: from the picture's start when
// that is known and plausible (not later than now, at most a few seconds before), otherwise
// from the connection.
[[nodiscard]] std::chrono::nanoseconds lead_in(std::chrono::nanoseconds since_connected,
                                               std::optional<PictureClock::WallTime> picture_start,
                                               PictureClock::WallTime now);

// How long a source may stay quiet before silence is written, given the longest packet it
// has delivered (nothing yet: zero): half as long again, from 50 ms up to three seconds.
[[nodiscard]] std::chrono::nanoseconds quiet_allowed(std::chrono::nanoseconds longest_packet);

// Frames of silence covering elapsed_ns at the rate, rounded down, at most one second.
[[nodiscard]] uint32_t silence_frames(uint64_t elapsed_ns, uint32_t sample_rate);

// Why the capture's stream could not be opened (also the user's reason), and the log lines
// for a stream that could not be opened ("audio::capture: <reason>" and
// "audio::keepalive: ...").
[[nodiscard]] std::string capture_open_reason(const platform::OpenError& e,
                                              const std::string& device_id);
[[nodiscard]] std::string capture_open_message(const platform::OpenError& e,
                                               const std::string& device_id);
[[nodiscard]] std::string keepalive_open_message(const platform::OpenError& e);

}  // namespace ekr::audio
