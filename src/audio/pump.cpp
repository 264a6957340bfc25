#include "audio/pump.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace ekr::audio {

namespace {

using Clock = std::chrono::steady_clock;
__extension__ using Uint128 = unsigned __int128;
using namespace std::chrono_literals;

// Shorter stretches before the first packet are left alone, as between two silence writes.
constexpr auto kOpenGapCovered = 5ms;

// The audio logger is registered by the application's start-up; before that (and in
// programs that never set one up) the lines are dropped rather than crashing.
void log_line(spdlog::level::level_enum level, const std::string& text) {
  if (auto logger = spdlog::get("app_lib::audio")) logger->log(level, "{}", text);
}
void info(const std::string& text) { log_line(spdlog::level::info, text); }
void warn(const std::string& text) { log_line(spdlog::level::warn, text); }

std::string with_detail(const char* prefix, const std::string& detail) {
  return std::string(prefix) + detail;
}

struct ConnectionResult {
  const char* reason = "stop";
  uint64_t audio_packets = 0;
  uint64_t silence_writes = 0;
  uint64_t late_frames_left_out = 0;
};

// How far the track may run ahead of real time before late packets are cut. Packets that
// come as they should keep it a fragment behind; the first packet after silence can overlap
// the silence by a little, and is not cut for that.
constexpr auto kAheadAllowed = 20ms;

uint64_t frames_in(Clock::duration d, uint32_t sample_rate) {
  if (d <= Clock::duration::zero()) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return static_cast<uint64_t>(static_cast<Uint128>(ns) * sample_rate / 1'000'000'000u);
}

// One connection's track: what is written to the pipe, counted against the moment the
// track's first frame stands for.
class Track {
 public:
  Track(platform::AudioPipeServer& pipe, const std::atomic<bool>& stop, uint32_t sample_rate,
        uint16_t bits_per_sample, std::vector<uint8_t>& buffer, std::atomic<uint64_t>* delivered,
        Clock::time_point origin)
      : pipe_(pipe),
        stop_(stop),
        sample_rate_(sample_rate),
        silence_(bits_per_sample == 8 ? 0x80 : 0x00),
        buffer_(buffer),
        delivered_(delivered),
        origin_(origin) {
    buffer_.clear();
    if (delivered_) delivered_->store(0);
  }

  ConnectionResult r;
  uint64_t written = 0;  // frames on this track
  uint8_t silence() const { return silence_; }
  Clock::time_point origin() const { return origin_; }

  // Writes the buffer (frames of `frame_size` bytes); on failure the connection ends for
  // `reason`.
  bool put(std::size_t frame_size, const char* what, const char* reason) {
    if (auto w = pipe_.write(buffer_, stop_); !w) {
      if (!stop_.load())
        warn(
            fmt::format("audio::capture: zapis {} do potoku nie powiódł się: {}", what, w.error()));
      r.reason = reason;
      return false;
    }
    const uint64_t frames = buffer_.size() / frame_size;
    written += frames;
    if (delivered_) delivered_->fetch_add(frames, std::memory_order_relaxed);
    return true;
  }

  // Silence of `frames` frames, in writes of at most a second, as silence always goes.
  bool write_silence(uint64_t frames, std::size_t frame_size) {
    while (frames > 0) {
      const uint64_t n = std::min<uint64_t>(frames, sample_rate_);
      frames -= n;
      buffer_.clear();
      buffer_.resize(static_cast<std::size_t>(n) * frame_size, silence_);
      if (!put(frame_size, "ciszy", "silence pipe write")) return false;
      ++r.silence_writes;
    }
    return true;
  }

  // Silence up to `now`, from the origin: the time before the first packet belongs to the
  // picture too, or every sound would come that much early in the file.
  bool catch_up_to(Clock::time_point now, std::size_t frame_size) {
    const uint64_t due = frames_in(now - origin_, sample_rate_);
    if (due <= written || due - written < frames_in(kOpenGapCovered, sample_rate_)) return true;
    return write_silence(due - written, frame_size);
  }

  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  platform::AudioPipeServer& pipe_;
  const std::atomic<bool>& stop_;
  uint32_t sample_rate_;
  uint8_t silence_;
  std::vector<uint8_t>& buffer_;
  std::atomic<uint64_t>* delivered_;
  Clock::time_point origin_;
};

// One client's worth of capture: packets as they come, silence when the device is quiet.
ConnectionResult run_capture_loop(platform::LoopbackStream& stream, Track& track,
                                  const std::atomic<bool>& stop, uint32_t sample_rate,
                                  bool long_blocks) {
  const uint8_t silence = track.silence();
  const std::size_t frame_size = stream.frame_size();
  ConnectionResult& r = track.r;
  std::vector<uint8_t>& buffer = track.buffer();
  const uint64_t& written = track.written;
  auto last = Clock::now();
  // Until the device's first packet, quiet time is covered as it passes: FFmpeg reads its
  // first packet of this input (about 20 ms of sound) before it grabs its next frame, and a
  // frame grabbed more than half a frame late is shown twice, which leaves the picture a
  // frame behind the sound for good. After a packet, a pause gets the usual 50 ms.
  auto threshold = Clock::duration(5ms);
  // After a packet: a block source's next block is not due before its usual length.
  std::chrono::nanoseconds longest{0};
  const auto quiet_after_packet = [&](uint32_t frames) {
    if (!long_blocks || sample_rate == 0) return Clock::duration(50ms);
    longest = std::max(longest,
                       std::chrono::nanoseconds(uint64_t{frames} * 1'000'000'000u / sample_rate));
    return std::chrono::duration_cast<Clock::duration>(quiet_allowed(longest));
  };
  // The first packet belongs to now: the time the device took to open is silence first.
  const auto origin = track.origin();
  if (!track.catch_up_to(last, frame_size)) return r;

  for (;;) {
    if (stop.load()) {
      r.reason = "stop";
      return r;
    }
    auto next = stream.next_packet();
    if (!next) {
      warn("audio::capture: GetNextPacketSize failed: " + next.error());
      r.reason = "GetNextPacketSize error";
      return r;
    }
    if (next->has_value()) {
      const platform::Packet& p = **next;
      // A device (or a thread) running late hands over a stretch that was already covered
      // with silence when nothing came: written again, it would push every later sound that
      // far behind the picture, for good. What goes beyond real time is left out.
      // A packet that is cut is cut back to real time, so the allowance stays for the next.
      const auto since_origin = Clock::now() - origin;
      const uint64_t real = frames_in(since_origin, sample_rate);
      const uint64_t allowed = frames_in(since_origin + kAheadAllowed, sample_rate);
      const uint64_t keep = written + p.frames <= allowed ? p.frames
                            : written >= real             ? 0
                                              : std::min<uint64_t>(p.frames, real - written);
      r.late_frames_left_out += p.frames - keep;
      if (keep > 0) {
        buffer.clear();
        const std::size_t len = static_cast<std::size_t>(keep) * frame_size;
        if (p.silent || p.data == nullptr) {
          buffer.resize(len, silence);
        } else {
          const uint8_t* from = p.data + (std::size_t{p.frames} * frame_size - len);
          buffer.assign(from, from + len);
        }
      }
      stream.release(p.frames);
      if (keep == 0) {
        // The device is not quiet, only late: no silence on top of what was left out.
        if (p.frames > 0) {
          last = Clock::now();
          threshold = quiet_after_packet(p.frames);
        }
        continue;
      }
      if (!track.put(frame_size, "pakietu audio", "audio pipe write")) return r;
      ++r.audio_packets;
      last = Clock::now();
      threshold = quiet_after_packet(p.frames);
      continue;
    }

    const auto elapsed = Clock::now() - last;
    if (elapsed >= threshold) {
      const auto ns = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      if (!track.write_silence(silence_frames(ns, sample_rate), frame_size)) return r;
      // Advance by what was measured before the write, so a slow write does not make
      // the stream's clock drift behind real time.
      last += elapsed;
      threshold = 5ms;
    }
    // Until silence is due, but never so long that a stop goes unseen.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(last + threshold - Clock::now());
    stream.wait_for_data(std::clamp<std::chrono::milliseconds>(due, 1ms, 50ms));
  }
}

// Stands in for a device that could not be opened: never has a packet, so the loop writes
// silence as time passes. Sleeps at least 20 ms between writes; a real device's fragments
// are no shorter.
class SilentStream final : public platform::LoopbackStream {
 public:
  explicit SilentStream(uint32_t frame_size) : frame_size_(frame_size) {}
  uint32_t frame_size() const override { return frame_size_; }
  std::expected<std::optional<platform::Packet>, std::string> next_packet() override {
    return std::nullopt;
  }
  void release(uint32_t) override {}
  void stop() override {}
  void wait_for_data(std::chrono::milliseconds due) override {
    std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(due, 20ms));
  }

 private:
  uint32_t frame_size_;
};

}  // namespace

void OpenOutcome::connected() {
  std::lock_guard lock(mutex_);
  known_ = false;
  failure_.clear();
}

void OpenOutcome::opened() {
  {
    std::lock_guard lock(mutex_);
    known_ = true;
    failure_.clear();
  }
  changed_.notify_all();
}

void OpenOutcome::failed(std::string why) {
  {
    std::lock_guard lock(mutex_);
    known_ = true;
    failure_ = std::move(why);
  }
  changed_.notify_all();
}

std::optional<std::string> OpenOutcome::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return known_; })) return std::nullopt;
  return failure_;
}

void PictureClock::follow(std::function<std::optional<WallTime>()> read) {
  std::lock_guard lock(mutex_);
  read_ = std::move(read);
}

std::optional<PictureClock::WallTime> PictureClock::start() const {
  std::lock_guard lock(mutex_);
  if (!read_) return std::nullopt;
  return read_();
}

std::chrono::nanoseconds lead_in(std::chrono::nanoseconds since_connected,
                                 std::optional<PictureClock::WallTime> picture_start,
                                 PictureClock::WallTime now) {
  // Further back than this is not the start of this connection's picture (a clock set
  // meanwhile, or a time line that is not the wall clock's).
  constexpr auto kPlausible = std::chrono::seconds(10);
  if (picture_start && *picture_start <= now && now - *picture_start <= kPlausible)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *picture_start);
  return since_connected;
}

std::chrono::nanoseconds quiet_allowed(std::chrono::nanoseconds longest_packet) {
  return std::clamp<std::chrono::nanoseconds>(longest_packet * 3 / 2, 50ms, 3s);
}

uint32_t silence_frames(uint64_t elapsed_ns, uint32_t sample_rate) {
  const Uint128 frames = static_cast<Uint128>(elapsed_ns) * sample_rate / 1'000'000'000u;
  return frames > sample_rate ? sample_rate : static_cast<uint32_t>(frames);
}

std::string capture_open_reason(const platform::OpenError& e, const std::string& device_id) {
  using platform::OpenStep;
  switch (e.step) {
    case OpenStep::Enumerator:
      return "CoCreateInstance(MMDeviceEnumerator) failed";
    case OpenStep::Device:
      return "nie udało się pobrać urządzenia " + device_id;
    case OpenStep::Activate:
      return "Activate(IAudioClient) failed";
    case OpenStep::MixFormat:
      return "GetMixFormat failed";
    case OpenStep::Initialize:
      return with_detail("Initialize (loopback) failed: ", e.detail);
    case OpenStep::Service:
      return "GetService(IAudioCaptureClient) failed";
    case OpenStep::BufferSize:
      return "GetBufferSize failed";
    case OpenStep::Start:
      return with_detail("Start failed: ", e.detail);
  }
  return "open failed";
}

std::string capture_open_message(const platform::OpenError& e, const std::string& device_id) {
  return "audio::capture: " + capture_open_reason(e, device_id);
}

std::string keepalive_open_message(const platform::OpenError& e) {
  using platform::OpenStep;
  switch (e.step) {
    case OpenStep::Enumerator:
      return "audio::keepalive: CoCreateInstance(MMDeviceEnumerator) failed";
    case OpenStep::Device:
      return "audio::keepalive: nie udało się pobrać urządzenia";
    case OpenStep::Activate:
      return "audio::keepalive: Activate(IAudioClient) failed";
    case OpenStep::MixFormat:
      return "audio::keepalive: GetMixFormat failed";
    case OpenStep::Initialize:
      return with_detail("audio::keepalive: Initialize failed: ", e.detail);
    case OpenStep::Service:
      return "audio::keepalive: GetService(IAudioRenderClient) failed";
    case OpenStep::BufferSize:
      return "audio::keepalive: GetBufferSize failed";
    case OpenStep::Start:
      return with_detail("audio::keepalive: Start failed: ", e.detail);
  }
  return "audio::keepalive: open failed";
}

namespace {
// The top of an audio thread: an exception there would end the whole program.
template <typename Body>
void at_thread_top(const char* name, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    warn(fmt::format("{}: {}", name, e.what()));
  } catch (...) {
    warn(fmt::format("{}: nieznany wyjątek", name));
  }
}

void log_connection_end(const ConnectionResult& r, uint32_t sample_rate) {
  info(fmt::format(
      "audio::capture: połączenie zakończone ({}) — pakiety audio: {}, pakiety ciszy: {}", r.reason,
      r.audio_packets, r.silence_writes));
  if (r.late_frames_left_out > 0 && sample_rate > 0)
    info(fmt::format("audio::capture: pominięto {} ms dźwięku, który przyszedł po czasie",
                     r.late_frames_left_out * 1000 / sample_rate));
}

void capture_body(CaptureParams& params, const LoopbackOpener& open) {
  const std::atomic<bool>& stop = *params.stop_flag;
  platform::AudioPipeServer& pipe = *params.pipe;
  std::vector<uint8_t> buffer;

  while (!stop.load()) {
    switch (pipe.wait_for_client(stop)) {
      case platform::ConnectResult::Connected:
        break;
      case platform::ConnectResult::Stopped:
        return;
      case platform::ConnectResult::Failed:
        if (!stop.load()) warn("audio::capture: ConnectNamedPipe failed: " + pipe.error_text());
        return;
    }
    const auto connected = Clock::now();
    info("audio::capture: FFmpeg połączył się z pipe'em");
    if (params.outcome) params.outcome->connected();
    // The track begins where the picture does (or, not knowing that, at the connection).
    const auto before = lead_in(std::chrono::nanoseconds{0},
                                params.picture ? params.picture->start() : std::nullopt,
                                std::chrono::system_clock::now());
    Track track(pipe, stop, params.sample_rate, params.bits_per_sample, buffer,
                params.delivered_frames.get(),
                connected - std::chrono::duration_cast<Clock::duration>(before));
    // What the picture has had so far goes in before the device is opened: FFmpeg reads
    // this input's first bytes before it grabs its next frame, and a frame grabbed that
    // late is shown twice, which leaves the picture a frame behind the sound for good.
    if (params.frame_size > 0 && !track.catch_up_to(connected, params.frame_size)) {
      log_connection_end(track.r, params.sample_rate);
      if (stop.load()) return;
      pipe.disconnect();
      continue;
    }

    auto stream = open(params.device_id);
    if (stream) {
      if (params.outcome) params.outcome->opened();
      info("audio::capture: nagrywanie WASAPI uruchomione");
    } else {
      const std::string reason = capture_open_reason(stream.error(), params.device_id);
      warn("audio::capture: " + reason);
      if (params.outcome) params.outcome->failed(reason);
      if (params.frame_size == 0) {
        pipe.disconnect();
        continue;
      }
      // FFmpeg is already reading this input: ending it would leave a recording without its
      // sound track, or one that stops short. Silence keeps the track as long as the picture.
      info("audio::capture: urządzenie niedostępne — do potoku trafia cisza");
      stream = std::unique_ptr<platform::LoopbackStream>(
          std::make_unique<SilentStream>(params.frame_size));
    }

    const ConnectionResult r =
        run_capture_loop(**stream, track, stop, params.sample_rate, params.long_blocks);
    log_connection_end(r, params.sample_rate);
    (*stream)->stop();
    if (stop.load()) return;
    pipe.disconnect();
  }
  // Leaving drops params.pipe, which closes the pipe: FFmpeg reads the end of its input.
}

void keepalive_body(const KeepaliveParams& params, const KeepaliveOpener& open) {
  const std::atomic<bool>& stop = *params.stop_flag;
  auto stream = open(params.device_id);
  if (!stream) {
    warn(keepalive_open_message(stream.error()));
    return;
  }
  info("audio::keepalive: uruchomiony (silent render)");
  while (!stop.load()) {
    (*stream)->top_up();
    (*stream)->wait_until_needed();
  }
  (*stream)->stop();
}
}  // namespace

void capture_with(CaptureParams params, const LoopbackOpener& open) {
  at_thread_top("audio::capture", [&] { capture_body(params, open); });
}

// The platform's opens watch the stop flag, so a hung audio server cannot hold up a stop.
void capture(CaptureParams params) {
  std::shared_ptr<std::atomic<bool>> stop = params.stop_flag;
  capture_with(std::move(params), [stop](const std::string& device_id) {
    return platform::open_loopback(device_id, stop.get());
  });
}

void keepalive_with(KeepaliveParams params, const KeepaliveOpener& open) {
  at_thread_top("audio::keepalive", [&] { keepalive_body(params, open); });
}

void keepalive(KeepaliveParams params) {
  std::shared_ptr<std::atomic<bool>> stop = params.stop_flag;
  keepalive_with(std::move(params), [stop](const std::string& device_id) {
    return platform::open_keepalive(device_id, stop.get());
  });
}

}  // namespace ekr::audio
