#pragma once
// Audio endpoints, loopback capture and silent render.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/mix_format.hpp"

namespace ekr::platform {

// How an error text about the sound server begins when the server took the connection and
// then never answered within the time limit (a hung server): every later step would wait alike.
inline constexpr std::string_view kServerNotAnswering = "serwer dźwięku nie odpowiada";

// Reads the playback device's mix format; the error is the full text for the user
// (for example "GetDevice: ..." on Windows).
[[nodiscard]] std::expected<MixFormat, std::string> probe_mix_format(const std::string& device_id);

// One playback endpoint as read; name absent (or empty) when it could not be read.
struct RawEndpoint {
  std::optional<std::string> name;
  std::string id;
};
// The active playback endpoints in the system's order. An entry that could not be read
// at all is nullopt (it still uses up its position). nullopt when enumeration fails.
std::optional<std::vector<std::optional<RawEndpoint>>> read_render_endpoints();

// Microphones the platform can name without FFmpeg (PulseAudio sources); nullopt where the
// platform lists them through FFmpeg instead (Windows, DirectShow).
std::optional<std::vector<std::string>> read_microphones();
// The FFmpeg input name for a microphone shown to the user.
std::string resolve_microphone(const std::string& friendly_name);

// Which step of opening an audio stream failed: reaching the sound system, finding the
// device, reading its format, setting up the stream, starting it.
enum class OpenStep { Connect, Device, Format, Stream, Start };
struct OpenError {
  OpenStep step;
  std::string detail;  // the system's reason, may be empty
  // The call that failed where this system's log names it ("Activate(IAudioClient)" on
  // Windows); empty where the step and the reason say it all.
  std::string call = {};
};

struct Packet {
  uint32_t frames = 0;
  bool silent = false;            // the data must not be read
  const uint8_t* data = nullptr;  // frames * frame_size bytes, valid until release()
};

// The sound system the streams below come from, as the log names a capture that runs
// ("WASAPI" on Windows, "PulseAudio" on Linux).
[[nodiscard]] std::string_view sound_system_name();

// A failed LoopbackStream::next_packet as the log names it in this system's terms, and the
// end reason of the connection it broke.
[[nodiscard]] std::string_view packet_read_failure();
[[nodiscard]] const char* packet_read_end_reason();

// A loopback capture of what a playback device plays.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  [[nodiscard]] virtual uint32_t frame_size() const = 0;
  // nullopt when no packet waits; error text when the query fails.
  [[nodiscard]] virtual std::expected<std::optional<Packet>, std::string> next_packet() = 0;
  virtual void release(uint32_t frames) = 0;
  virtual void stop() = 0;
  // Called when no packet waits. A stream that can sleep until data arrives does so, for at
  // most `due` (the moment silence would be written); the plain form sleeps 5 ms.
  virtual void wait_for_data(std::chrono::milliseconds /*due*/) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};
// Opening gives up within about 50 ms once `stop` (when given) is set, with the error of the
// step it was in: a hung audio server must not hold up a stop.
[[nodiscard]] std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_loopback(
    const std::string& device_id, const std::atomic<bool>* stop = nullptr);

// A microphone read by the program itself (a PulseAudio source, as resolve_microphone names
// it), so its sound can be timed like the system sound's. Where the microphone is FFmpeg's own
// input (DirectShow), both fail and the caller keeps that input.
[[nodiscard]] std::expected<MixFormat, std::string> probe_microphone_format(
    const std::string& source);
[[nodiscard]] std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_microphone(
    const std::string& source, const std::atomic<bool>* stop = nullptr);

// A silent render stream on the device, kept full by top_up().
class KeepaliveStream {
 public:
  virtual ~KeepaliveStream() = default;
  virtual void top_up() = 0;  // errors are dropped
  virtual void stop() = 0;
  // Between top-ups. A stream the server asks for data may sleep until it does (at most
  // 50 ms, so a stop is seen); the plain form sleeps 10 ms.
  virtual void wait_until_needed() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
};
[[nodiscard]] std::expected<std::unique_ptr<KeepaliveStream>, OpenError> open_keepalive(
    const std::string& device_id, const std::atomic<bool>* stop = nullptr);

}  // namespace ekr::platform
