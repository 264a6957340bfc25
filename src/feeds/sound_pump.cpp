#include "feeds/sound_pump.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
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
  Track(platform::PipeServer& pipe, const std::atomic<bool>& stop, uint32_t sample_rate,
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

  // Sound kept from before the connection, in writes of at most a second.
  bool write_kept(std::span<const uint8_t> bytes, std::size_t frame_size) {
    const std::size_t step = std::size_t{sample_rate_} * frame_size;
    if (step == 0) return true;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      const auto part = bytes.subspan(at, std::min(step, bytes.size() - at));
      buffer_.assign(part.begin(), part.end());
      if (!put(frame_size, "pakietu audio", "audio pipe write")) return false;
      ++r.audio_packets;
    }
    return true;
  }

  std::vector<uint8_t>& buffer() { return buffer_; }

 private:
  platform::PipeServer& pipe_;
  const std::atomic<bool>& stop_;
  uint32_t sample_rate_;
  uint8_t silence_;
  std::vector<uint8_t>& buffer_;
  std::atomic<uint64_t>* delivered_;
  Clock::time_point origin_;
};

// One client's worth of capture: packets as they come, silence when the device is quiet.
// Where a track that already holds the device's sound up to `at` (what the device kept since
// it was opened) goes on from, as after a packet of `longest_packet` frames.
struct Resume {
  Clock::time_point at;
  uint32_t longest_packet = 0;
};

ConnectionResult run_capture_loop(platform::LoopbackStream& stream, Track& track,
                                  const std::atomic<bool>& stop, uint32_t sample_rate,
                                  bool long_blocks, std::optional<Resume> resumed = std::nullopt) {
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
  if (resumed) {
    last = resumed->at;
    threshold = quiet_after_packet(resumed->longest_packet);
  } else if (!track.catch_up_to(last, frame_size)) {
    return r;
  }

  for (;;) {
    if (stop.load()) {
      r.reason = "stop";
      return r;
    }
    auto next = stream.next_packet();
    if (!next) {
      warn(fmt::format("audio::capture: {}: {}", platform::packet_read_failure(), next.error()));
      r.reason = platform::packet_read_end_reason();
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

// What an open device kept while nobody read it (before FFmpeg connected, or between two
// FFmpegs), read out at once. The server holds a stream's sound until it is read, so what
// waits is the sound up to now, without gaps: the last of it belongs to the moment it is read.
struct KeptSound {
  std::vector<uint8_t> bytes;
  Clock::time_point end;
  uint32_t longest_packet = 0;
  bool failed = false;  // the stream broke while being read
};

KeptSound read_kept(platform::LoopbackStream& stream, Clock::time_point origin,
                    uint32_t sample_rate, uint8_t silence) {
  KeptSound kept;
  const std::size_t frame_size = stream.frame_size();
  // More than the track needs since its origin is dropped as it comes; a little extra is
  // kept for a device whose sound runs a fragment behind.
  const auto keep_at_most = [&] {
    return static_cast<std::size_t>(frames_in(Clock::now() - origin + 100ms, sample_rate)) *
           frame_size;
  };
  // A stream that goes on delivering (a busy device) is read for a bounded time only.
  const auto deadline = Clock::now() + 200ms;
  for (bool waited = false; Clock::now() < deadline;) {
    auto next = stream.next_packet();
    if (!next) {
      warn(fmt::format("audio::capture: {}: {}", platform::packet_read_failure(), next.error()));
      kept.failed = true;
      break;
    }
    if (!next->has_value()) {
      if (waited) break;
      // What the system has received but not yet handed out comes with a short look.
      stream.wait_for_data(1ms);
      waited = true;
      continue;
    }
    waited = false;
    const platform::Packet& p = **next;
    const std::size_t len = std::size_t{p.frames} * frame_size;
    if (p.silent || p.data == nullptr)
      kept.bytes.resize(kept.bytes.size() + len, silence);
    else
      kept.bytes.insert(kept.bytes.end(), p.data, p.data + len);
    kept.longest_packet = std::max(kept.longest_packet, p.frames);
    stream.release(p.frames);
    if (const std::size_t most = keep_at_most(); kept.bytes.size() > most) {
      const std::size_t cut = (kept.bytes.size() - most) / frame_size * frame_size;
      kept.bytes.erase(kept.bytes.begin(), kept.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    }
  }
  kept.end = Clock::now();
  return kept;
}

// Places the kept sound on the track: it ends now, so what it holds from before the origin is
// left out and a start after the origin is silence first.
bool write_kept_sound(Track& track, KeptSound& kept, std::size_t frame_size, uint32_t sample_rate) {
  const uint64_t frames = kept.bytes.size() / frame_size;
  const uint64_t due = frames_in(kept.end - track.origin(), sample_rate);
  if (frames > due) {
    kept.bytes.erase(kept.bytes.begin(),
                     kept.bytes.begin() + static_cast<std::ptrdiff_t>((frames - due) * frame_size));
  } else if (due - frames >= frames_in(kOpenGapCovered, sample_rate)) {
    if (!track.write_silence(due - frames, frame_size)) return false;
  }
  return track.write_kept(kept.bytes, frame_size);
}

// Opens the device on a thread of its own as the capture begins, while FFmpeg is being
// launched: its sound is then there from the picture's first frame, and a slow open never
// keeps a connected FFmpeg waiting for its first bytes.
class EarlyOpen {
 public:
  using Result = std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError>;
  EarlyOpen(const LoopbackOpener& open, const std::string& device_id)
      : thread_([this, &open, device_id] {
          try {
            result_ = open(device_id);
          } catch (...) {
            error_ = std::current_exception();
          }
          done_.store(true);
        }) {}
  EarlyOpen(const EarlyOpen&) = delete;
  EarlyOpen& operator=(const EarlyOpen&) = delete;
  // The open watches the stop flag, so this ends soon after a stop.
  ~EarlyOpen() {
    if (thread_.joinable()) thread_.join();
    if (result_ && *result_) (*result_)->stop();
  }
  [[nodiscard]] bool done() const { return done_.load(); }
  Result take() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  Result result_ = std::unexpected(platform::OpenError{platform::OpenStep::Start, ""});
  std::exception_ptr error_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

namespace {
// A step that failed, in the system's own terms where it names its calls (Windows keeps its
// call names), otherwise by what the step is for; the system's reason always follows when
// it gave one. `device` is how the device step names the device ("" for none).
std::string open_failure(const platform::OpenError& e, const std::string& device,
                         bool name_device) {
  using platform::OpenStep;
  const std::string tail = e.detail.empty() ? "" : ": " + e.detail;
  if (e.step == OpenStep::Device)
    return "nie udało się pobrać urządzenia" + (name_device ? " " + device : "") + tail;
  if (!e.call.empty()) return e.call + " failed" + tail;
  switch (e.step) {
    case OpenStep::Connect:
      return "nie można połączyć się z serwerem dźwięku" + tail;
    case OpenStep::Format:
      return "nie można odczytać formatu dźwięku urządzenia" + tail;
    case OpenStep::Stream:
      return "nie można utworzyć strumienia dźwięku" + tail;
    case OpenStep::Start:
      return "nie można uruchomić strumienia dźwięku" + tail;
    case OpenStep::Device:
      break;
  }
  return "nie można otworzyć strumienia dźwięku" + tail;
}
}  // namespace

std::string capture_open_reason(const platform::OpenError& e, const std::string& device_id) {
  return open_failure(e, device_id, true);
}

std::string capture_open_message(const platform::OpenError& e, const std::string& device_id) {
  return "audio::capture: " + capture_open_reason(e, device_id);
}

std::string keepalive_open_message(const platform::OpenError& e) {
  return "audio::keepalive: " + open_failure(e, "", false);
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
  platform::PipeServer& pipe = *params.pipe;
  std::vector<uint8_t> buffer;
  // The device stays open from one FFmpeg to the next; what it has meanwhile waits unread.
  std::unique_ptr<platform::LoopbackStream> device;
  std::optional<EarlyOpen> early;
  early.emplace(open, params.device_id);
  struct StopDevice {
    std::unique_ptr<platform::LoopbackStream>& d;
    ~StopDevice() {
      if (d) d->stop();
    }
  } stop_device{device};

  while (!stop.load()) {
    switch (pipe.wait_for_client(stop)) {
      case platform::ConnectResult::Connected:
        break;
      case platform::ConnectResult::Stopped:
        return;
      case platform::ConnectResult::Failed:
        if (!stop.load())
          warn(fmt::format("audio::capture: {}: {}", platform::pipe_connect_failure(),
                           pipe.error_text()));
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
    const auto end_connection = [&] {
      log_connection_end(track.r, params.sample_rate);
      if (!stop.load()) pipe.disconnect();
    };
    // A device still opening: what the picture has had so far goes in first. FFmpeg reads
    // this input's first bytes before it grabs its next frame, and a frame grabbed that
    // late is shown twice, which leaves the picture a frame behind the sound for good.
    const bool open_before = device || (early && early->done());
    if (!open_before && params.frame_size > 0 && !track.catch_up_to(connected, params.frame_size)) {
      end_connection();
      if (stop.load()) return;
      continue;
    }

    std::unique_ptr<platform::LoopbackStream> silent;
    if (!device) {
      auto opened = early ? early->take() : open(params.device_id);
      early.reset();
      if (opened) {
        device = std::move(*opened);
        info(fmt::format("audio::capture: nagrywanie {} uruchomione",
                         platform::sound_system_name()));
      } else {
        const std::string reason = capture_open_reason(opened.error(), params.device_id);
        warn("audio::capture: " + reason);
        if (params.outcome) params.outcome->failed(reason);
        if (stop.load()) return;
        if (params.frame_size == 0) {
          pipe.disconnect();
          continue;
        }
        // FFmpeg is already reading this input: ending it would leave a recording without
        // its sound track, or one that stops short. Silence keeps the track as long as the
        // picture.
        info("audio::capture: urządzenie niedostępne — do potoku trafia cisza");
        silent = std::make_unique<SilentStream>(params.frame_size);
      }
    }
    if (device && params.outcome) params.outcome->opened();

    std::optional<Resume> resume;
    if (device && open_before) {
      // The device was open before FFmpeg came: what it kept since the picture's start is
      // the track's beginning, rather than silence.
      KeptSound kept = read_kept(*device, track.origin(), params.sample_rate, track.silence());
      if (kept.failed) track.r.reason = platform::packet_read_end_reason();
      if (kept.failed ||
          (!kept.bytes.empty() &&
           !write_kept_sound(track, kept, device->frame_size(), params.sample_rate))) {
        if (kept.failed) {
          device->stop();
          device.reset();
        }
        end_connection();
        if (stop.load()) return;
        continue;
      }
      if (!kept.bytes.empty()) resume = Resume{kept.end, kept.longest_packet};
    }

    platform::LoopbackStream& stream = device ? *device : *silent;
    const ConnectionResult r =
        run_capture_loop(stream, track, stop, params.sample_rate, params.long_blocks, resume);
    log_connection_end(r, params.sample_rate);
    // A stream that broke is opened afresh for the next FFmpeg.
    if (device && std::string_view(r.reason) == platform::packet_read_end_reason()) {
      device->stop();
      device.reset();
    }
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
