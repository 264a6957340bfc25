#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "feeds/sound_pump.hpp"
#include "support/audio_test_support.hpp"

namespace ekr::audio {
namespace {

using namespace std::chrono_literals;
using platform::ConnectResult;
using platform::OpenError;
using platform::OpenStep;
using testing::AudioLogCapture;
using testing::eventually;
using testing::ScriptedStream;
using testing::ScriptError;
using testing::ScriptPacket;
using testing::ScriptStep;
using Clock = std::chrono::steady_clock;

// A pipe that records every write. Its clients come from a script; once the script is used
// up it waits for the stop flag like a pipe nobody connects to.
class ScriptedPipe final : public platform::PipeServer {
 public:
  struct Write {
    std::vector<uint8_t> bytes;
    // Taken before the hook can block, so a slow write does not shift its own time.
    Clock::time_point entered;
  };
  // Kept apart from the pipe because the pipe is moved into the capture and may be gone when the
  // test looks at the results. The mutex guards writes; the counters are atomic and need no lock.
  struct Record {
    std::mutex mutex;
    std::vector<Write> writes;
    std::atomic<int> waits{0};
    std::atomic<int> disconnects{0};
    std::size_t count() {
      std::lock_guard lock(mutex);
      return writes.size();
    }
    // Copies under the lock, so the caller can go through the writes without holding up the
    // capture thread.
    std::vector<Write> snapshot() {
      std::lock_guard lock(mutex);
      return writes;
    }
  };
  // Decides a write's outcome from its index; may block or set the stop flag.
  using WriteHook =
      std::function<std::expected<void, std::string>(std::size_t index, std::atomic<bool>& stop)>;

  ScriptedPipe(std::deque<ConnectResult> clients, std::shared_ptr<Record> rec,
               std::shared_ptr<std::atomic<bool>> stop, WriteHook hook = {})
      : clients_(std::move(clients)),
        rec_(std::move(rec)),
        stop_(std::move(stop)),
        hook_(std::move(hook)) {}

  const std::string& name() const override { return name_; }
  const std::string& error_text() const override { return error_; }
  ConnectResult wait_for_client(const std::atomic<bool>& stop) override {
    ++rec_->waits;
    if (stop_on_wait) stop_->store(true);
    if (rec_->waits == 1) std::this_thread::sleep_for(connect_delay);
    if (!clients_.empty()) {
      const auto r = clients_.front();
      clients_.pop_front();
      return r;
    }
    while (!stop.load()) std::this_thread::sleep_for(2ms);
    return ConnectResult::Stopped;
  }
  std::expected<void, std::string> write(std::span<const uint8_t> bytes,
                                         const std::atomic<bool>&) override {
    const auto entered = Clock::now();
    std::size_t index = 0;
    {
      std::lock_guard lock(rec_->mutex);
      index = rec_->writes.size();
      rec_->writes.push_back({{bytes.begin(), bytes.end()}, entered});
    }
    return hook_ ? hook_(index, *stop_) : std::expected<void, std::string>{};
  }
  void disconnect() override { ++rec_->disconnects; }

  std::string error_ = "open: Permission denied";
  bool stop_on_wait = false;  // the flag gets set while the pipe waits
  // How long the first client takes to come (FFmpeg starting).
  std::chrono::milliseconds connect_delay{0};

 private:
  std::string name_ = "scripted";
  std::deque<ConnectResult> clients_;
  std::shared_ptr<Record> rec_;
  std::shared_ptr<std::atomic<bool>> stop_;
  WriteHook hook_;
};

// One capture thread over a scripted pipe and stream, stopped and joined at the end.
struct Rig {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptedPipe::Record> pipe = std::make_shared<ScriptedPipe::Record>();
  std::shared_ptr<ScriptedStream::Record> stream = std::make_shared<ScriptedStream::Record>();
  std::atomic<int> opens{0};
  bool stop_on_wait = false;
  std::chrono::milliseconds connect_delay{0};
  std::chrono::milliseconds open_delay{0};  // how long opening the device takes
  std::function<void()> opening;            // runs as the open begins, before its delay
  uint32_t known_frame_size = 0;            // what the capture knows of the format
  std::shared_ptr<OpenOutcome> outcome = std::make_shared<OpenOutcome>();
  std::shared_ptr<PictureClock> picture;  // none unless a test sets one
  bool long_blocks = false;
  // When set, the stream asks it for each call instead of playing the steps.
  std::function<std::optional<ScriptStep>(int)> generator;
  std::thread thread;

  // The stream plays `steps` only once the track has had its first write: packets that come
  // while FFmpeg reads. The device opens on a thread of its own, and on a busy machine it can
  // be open before FFmpeg connects; what it has then is kept sound, which goes in one write.
  void play_after_first_write(std::deque<ScriptStep> steps) {
    auto left = std::make_shared<std::deque<ScriptStep>>(std::move(steps));
    generator = [left, written = pipe](int) -> std::optional<ScriptStep> {
      if (left->empty() || written->count() == 0) return std::nullopt;
      ScriptStep step = std::move(left->front());
      left->pop_front();
      return step;
    };
  }

  void start(uint32_t rate, uint16_t bits, uint32_t frame_size, std::deque<ScriptStep> steps,
             std::deque<ConnectResult> clients = {ConnectResult::Connected},
             ScriptedPipe::WriteHook hook = {}, std::optional<OpenError> open_error = {}) {
    CaptureParams p;
    p.device_id = "sink.id";
    p.stop_flag = stop;
    auto scripted = std::make_unique<ScriptedPipe>(std::move(clients), pipe, stop, std::move(hook));
    scripted->stop_on_wait = stop_on_wait;
    scripted->connect_delay = connect_delay;
    p.pipe = std::move(scripted);
    p.sample_rate = rate;
    p.bits_per_sample = bits;
    p.frame_size = known_frame_size;
    p.outcome = outcome;
    p.picture = picture;
    p.long_blocks = long_blocks;
    auto shared_steps = std::make_shared<std::deque<ScriptStep>>(std::move(steps));
    thread = std::thread([this, p = std::move(p), shared_steps, frame_size, open_error]() mutable {
      capture_with(std::move(p),
                   [&](const std::string&)
                       -> std::expected<std::unique_ptr<platform::LoopbackStream>, OpenError> {
                     ++opens;
                     if (opening) opening();
                     std::this_thread::sleep_for(open_delay);
                     if (open_error) return std::unexpected(*open_error);
                     if (generator)
                       return std::make_unique<ScriptedStream>(frame_size, generator, stream);
                     return std::make_unique<ScriptedStream>(frame_size, std::move(*shared_steps),
                                                             stream);
                   });
    });
  }
  void finish() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  ~Rig() { finish(); }
};

// The device opens on a thread of its own from the capture's start, so its open is under way
// before FFmpeg connects. Holding it until the connection is logged (the capture logs it
// right after taking the connection's moment) puts all of its delay after that moment.
std::function<void()> open_after_connection(AudioLogCapture& logs) {
  return [&logs] {
    eventually([&] {
      const auto info = logs.at(spdlog::level::info);
      return !info.empty() && info.front() == "audio::capture: FFmpeg połączył się z pipe'em";
    });
  };
}

// Rounds down, so an incomplete frame would go unnoticed here; the quiet-device test checks the
// remainder itself.
std::size_t frames_of(const ScriptedPipe::Write& w, uint32_t frame_size) {
  return w.bytes.size() / frame_size;
}

// True for an empty vector as well, so the callers also check how many frames were written.
bool all_bytes(const std::vector<uint8_t>& v, uint8_t b) {
  return std::all_of(v.begin(), v.end(), [b](uint8_t x) { return x == b; });
}

TEST(AudioPumpTest, QuietDeviceGetsSilenceInSmallChunksFromTheStartWithoutDrift) {
  struct Case {
    uint16_t bits;
    uint32_t frame_size;
    uint8_t silence;
  };
  // 8-bit samples are unsigned and rest at 0x80, the wider ones at zero. The frame sizes are those
  // of two channels: 24 bits take 3 bytes, so 6 for a frame.
  for (const Case c : {Case{8, 2, 0x80}, Case{16, 4, 0x00}, Case{24, 6, 0x00}, Case{32, 8, 0x00}}) {
    SCOPED_TRACE(c.bits);
    AudioLogCapture logs;
    constexpr uint32_t rate = 48000;
    Rig rig;
    // Each write takes a little while, as a real pipe does; the stream's clock must not
    // lose that time.
    rig.start(rate, c.bits, c.frame_size, {}, {ConnectResult::Connected},
              [](std::size_t, std::atomic<bool>&) -> std::expected<void, std::string> {
                std::this_thread::sleep_for(3ms);
                return {};
              });
    ASSERT_TRUE(eventually([&] { return rig.pipe->count() >= 25; }));
    rig.finish();
    const auto writes = rig.pipe->snapshot();

    // Leaves out the first write: its frames stand for time before it was entered, while the span
    // measured below begins at that moment.
    std::size_t later_frames = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].bytes.size() % c.frame_size, 0u);
      EXPECT_TRUE(all_bytes(writes[i].bytes, c.silence)) << "write " << i;
      // Between 5 ms and one second for each write, which is 240 to 48000 frames at this rate.
      EXPECT_LE(frames_of(writes[i], c.frame_size), rate);
      EXPECT_GE(frames_of(writes[i], c.frame_size), rate * 5 / 1000) << "write " << i;
      if (i > 0) later_frames += frames_of(writes[i], c.frame_size);
    }
    // The chunks together cover the time between the first and the last write, less only
    // the part of a frame each one rounds away.
    const double covered_s =
        std::chrono::duration<double>(writes.back().entered - writes.front().entered).count();
    const double expected_frames = covered_s * rate;
    // With 25 writes the slack is 0.015 × 48000 + 25 = 745 frames. If the 3 ms spent in each write
    // were lost, 24 of them would leave a gap of 72 ms, or 3456 frames, and the check would fail.
    EXPECT_NEAR(static_cast<double>(later_frames), expected_frames,
                0.015 * rate + static_cast<double>(writes.size()));
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), 0u);
  }
}

TEST(AudioPumpTest, AStreamThatCanSleepIsAskedToWaitUntilSilenceIsDueNotPolled) {
  // Until the first packet, quiet time is covered as it passes: FFmpeg waits for this
  // input's first packet before it grabs its next frame. After a packet, a pause gets 50 ms.
  struct Case {
    const char* what;
    std::deque<ScriptStep> steps;
    std::chrono::milliseconds first_wait_max;      // the first wait, or the first after the packet
    std::chrono::milliseconds quiet_after_packet;  // until when that wait lasts at least
  };
  const std::vector<uint8_t> packet(8, 1);
  const Case cases[] = {
      {"no packet yet", {}, 5ms, 0ms},
      {"after a packet", {ScriptPacket{2, false, packet}}, 50ms, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AudioLogCapture logs;
    constexpr uint32_t rate = 48000;
    Rig rig;
    rig.stream->blocking = true;
    rig.play_after_first_write(c.steps);
    rig.start(rate, 16, 4, {});
    ASSERT_TRUE(eventually([&] { return rig.pipe->count() >= 20; }));
    rig.finish();
    const auto writes = rig.pipe->snapshot();
    std::vector<ScriptedStream::Record::Wait> waits;
    {
      std::lock_guard lock(rig.stream->mutex);
      waits = rig.stream->waits;
    }
    ASSERT_FALSE(waits.empty());
    // Every write is silence of at least a 5 ms chunk, but the packet.
    std::optional<Clock::time_point> packet_written;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].bytes == packet) {
        EXPECT_FALSE(packet_written) << "write " << i;
        packet_written = writes[i].entered;
        continue;
      }
      EXPECT_TRUE(all_bytes(writes[i].bytes, 0x00)) << "write " << i;
      EXPECT_GE(frames_of(writes[i], 4), rate * 5 / 1000) << "write " << i;
    }
    ASSERT_EQ(packet_written.has_value(), !c.steps.empty());
    // Straight to the first silence, then one sleep per 5 ms chunk: no polling in between.
    // After the packet, the stream sleeps until silence is due (however late the thread was
    // in asking), not a chunk's length.
    const auto first = std::ranges::find_if(
        waits, [&](const auto& w) { return !packet_written || w.asked >= *packet_written; });
    ASSERT_NE(first, waits.end());
    EXPECT_LE(first->due, c.first_wait_max);
    if (packet_written) {
      const auto ends = first->asked + first->due - *packet_written;
      EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(ends), c.quiet_after_packet);
    }
    EXPECT_LE(waits.size(), writes.size() + 2);
    for (const auto& w : waits) {
      EXPECT_GE(w.due, 1ms);
      EXPECT_LE(w.due, 50ms);
    }
  }
}

TEST(AudioPumpTest, PacketsAreCopiedAndSilentOnesBecomeSilenceOfTheirFullLength) {
  AudioLogCapture logs;
  constexpr uint32_t fs = 4;
  std::vector<uint8_t> data(12);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  Rig rig;
  rig.play_after_first_write(
      {ScriptPacket{3, false, data},
       ScriptPacket{2, true, std::vector<uint8_t>(8, 0xAB)},  // flagged silent
       ScriptPacket{0, false, {}},                            // empty: released only
       ScriptPacket{1, false, {}}});                          // no data pointer
  rig.start(48000, 8, fs, {});
  // The packets follow the track's first silence.
  const auto from_first_packet = [&] {
    auto all = rig.pipe->snapshot();
    const auto first = std::ranges::find_if(all, [](const auto& w) {
      return !std::ranges::all_of(w.bytes, [](uint8_t b) { return b == 0x80; });
    });
    return std::vector(first, all.end());
  };
  ASSERT_TRUE(eventually([&] { return from_first_packet().size() >= 3; }));
  rig.finish();
  const auto writes = from_first_packet();

  EXPECT_EQ(writes[0].bytes, data);
  EXPECT_EQ(writes[1].bytes, std::vector<uint8_t>(8, 0x80));
  EXPECT_EQ(writes[2].bytes, std::vector<uint8_t>(4, 0x80));
  {
    std::lock_guard lock(rig.stream->mutex);
    EXPECT_EQ(rig.stream->releases, (std::vector<uint32_t>{3, 2, 0, 1}));
  }
  EXPECT_EQ(rig.stream->stops.load(), 1);
  const auto info = logs.at(spdlog::level::info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "audio::capture: FFmpeg połączył się z pipe'em");
#ifdef _WIN32
  EXPECT_EQ(info[1], "audio::capture: nagrywanie WASAPI uruchomione");
#else
  EXPECT_EQ(info[1], "audio::capture: nagrywanie PulseAudio uruchomione");
#endif
  EXPECT_TRUE(info[2].starts_with(
      "audio::capture: połączenie zakończone (stop) — pakiety audio: 3, pakiety ciszy: "))
      << info[2];
}

TEST(AudioPumpTest, TheTimeTakenToOpenTheDeviceIsSilenceBeforeTheFirstPacket) {
  // FFmpeg counts this input's time from the moment it connected; the first packet only
  // comes once the device is open, so the wait goes before it, or the sound runs early.
  AudioLogCapture logs;
  constexpr uint32_t rate = 48000, fs = 4;
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  Rig rig;
  rig.opening = open_after_connection(logs);
  rig.open_delay = 150ms;
  rig.start(rate, 16, fs, {ScriptPacket{2, false, data}});
  const auto packet_at = [&](const std::vector<ScriptedPipe::Write>& w) {
    return std::ranges::find_if(w, [&](const auto& x) { return x.bytes == data; }) - w.begin();
  };
  ASSERT_TRUE(eventually([&] {
    const auto w = rig.pipe->snapshot();
    return packet_at(w) < std::ssize(w);
  }));
  rig.finish();
  const auto writes = rig.pipe->snapshot();
  // Everything before the packet is silence, in writes of at most a second.
  std::size_t lead = 0;
  for (std::ptrdiff_t i = 0; i < packet_at(writes); ++i) {
    const auto& w = writes[static_cast<std::size_t>(i)];
    EXPECT_TRUE(all_bytes(w.bytes, 0x00)) << "write " << i;
    EXPECT_LE(frames_of(w, fs), rate) << "write " << i;
    lead += frames_of(w, fs);
  }
  EXPECT_GE(lead, rate * 150 / 1000);
}

TEST(AudioPumpTest, WhenThePictureStartIsKnownEverythingSinceThenIsSilenceBeforeTheFirstPacket) {
  // FFmpeg grabbed its first frame 1.5 s before it connected to the sound: timed from the
  // connection, every sound would come 1.5 s early.
  AudioLogCapture logs;
  constexpr uint32_t rate = 8000, fs = 2;
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  Rig rig;
  rig.picture = std::make_shared<PictureClock>();
  const auto picture_start = std::chrono::system_clock::now() - 1500ms;
  // The clock gets a function to ask for the start; this one gives the same answer each time, so
  // the start is known from the first question.
  rig.picture->follow([picture_start] { return std::optional(picture_start); });
  rig.start(rate, 16, fs, {ScriptPacket{2, false, data}});
  ASSERT_TRUE(eventually([&] { return rig.pipe->count() >= 3; }));
  rig.finish();
  const auto writes = rig.pipe->snapshot();
  // In writes of at most a second, as all silence.
  EXPECT_EQ(frames_of(writes[0], fs), rate);
  EXPECT_TRUE(all_bytes(writes[0].bytes, 0x00) && all_bytes(writes[1].bytes, 0x00));
  // 1.5 s at 8000 is 12000 frames, split into 8000 and about 4000. Up to 13600 pass, because the
  // time until the capture gets going is silence as well.
  const auto lead = frames_of(writes[0], fs) + frames_of(writes[1], fs);
  EXPECT_GE(lead, rate * 1500 / 1000);
  EXPECT_LE(lead, rate * 1700 / 1000);
  EXPECT_EQ(writes[2].bytes, data);
}

TEST(AudioPumpTest, TheSilenceSinceThePictureStartIsWrittenBeforeTheDeviceIsOpened) {
  // FFmpeg reads this input's first bytes before it grabs its next frame: kept waiting
  // while a slow device opens, it shows a frame twice and the picture stays a frame late.
  AudioLogCapture logs;
  constexpr uint32_t rate = 8000, fs = 2;
  const std::vector<uint8_t> data = {1, 2, 3, 4};
  Rig rig;
  rig.opening = open_after_connection(logs);
  rig.open_delay = 200ms;
  rig.known_frame_size = fs;
  rig.picture = std::make_shared<PictureClock>();
  const auto picture_start = std::chrono::system_clock::now() - 100ms;
  rig.picture->follow([picture_start] { return std::optional(picture_start); });
  const auto began = Clock::now();
  rig.start(rate, 16, fs, {ScriptPacket{2, false, data}});
  ASSERT_TRUE(eventually([&] {
    const auto w = rig.pipe->snapshot();
    return !w.empty() && w.back().bytes == data;
  }));
  rig.finish();
  const auto writes = rig.pipe->snapshot();
  // The first write comes before the device is open and covers the picture so far.
  EXPECT_LT(writes[0].entered - began, 150ms);
  EXPECT_GE(frames_of(writes[0], fs), rate * 100 / 1000);
  EXPECT_LT(frames_of(writes[0], fs), rate * 200 / 1000);
  // Then the open's time, so the first packet still lands where it was heard.
  std::size_t lead = 0;
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_TRUE(all_bytes(writes[i].bytes, 0x00)) << "write " << i;
    lead += frames_of(writes[i], fs);
  }
  EXPECT_GE(lead, rate * 300 / 1000);
  EXPECT_LE(lead, rate * 400 / 1000);
}

TEST(AudioPumpTest, SoundTheDeviceHadBeforeFFmpegConnectedStartsTheTrackAtThePicture) {
  // The device opens as the capture begins; when FFmpeg connects, the sound kept since then
  // (three 100 ms packets, 1s then 2s then 3s) ends at that moment. Sound from before the
  // picture's start is left out; a picture that started before the device opened gets
  // silence for the difference only.
  struct Case {
    const char* name;
    std::chrono::milliseconds picture_before;  // picture start before the connection
    std::size_t min_silence, max_silence;      // frames at 8 kHz
    std::size_t min_sound, max_sound;
  };
  const Case cases[] = {
      {"picture started after the device opened", 150ms, 0, 0, 1200, 1400},
      {"picture started before the device opened", 400ms, 800, 1000, 2400, 2400},
  };
  constexpr uint32_t rate = 8000, fs = 2, frames = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioLogCapture logs;
    Rig rig;
    rig.connect_delay = 200ms;
    rig.known_frame_size = fs;
    rig.picture = std::make_shared<PictureClock>();
    rig.picture->follow(
        [d = c.picture_before] { return std::optional(std::chrono::system_clock::now() - d); });
    std::deque<ScriptStep> steps;
    for (uint8_t k = 1; k <= 3; ++k)
      steps.push_back(ScriptPacket{frames, false, std::vector<uint8_t>(frames * fs, k)});
    rig.start(rate, 16, fs, std::move(steps));
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : rig.pipe->snapshot())
        if (!w.bytes.empty() && w.bytes.back() == 3) return true;
      return false;
    }));
    rig.finish();
    std::size_t silence = 0;
    std::vector<uint8_t> sound;
    for (const auto& w : rig.pipe->snapshot()) {
      if (!sound.empty() || !all_bytes(w.bytes, 0x00))
        sound.insert(sound.end(), w.bytes.begin(), w.bytes.end());
      else
        silence += frames_of(w, fs);
      if (!sound.empty() && sound.back() == 3) break;
    }
    EXPECT_GE(silence, c.min_silence);
    EXPECT_LE(silence, c.max_silence);
    EXPECT_GE(sound.size() / fs, c.min_sound);
    EXPECT_LE(sound.size() / fs, c.max_sound);
    // The kept part is the latest: its last 100 ms are all of the last packet.
    ASSERT_GE(sound.size(), std::size_t{frames} * fs);
    EXPECT_TRUE(
        std::all_of(sound.end() - frames * fs, sound.end(), [](uint8_t b) { return b == 3; }));
    EXPECT_TRUE(std::is_sorted(sound.begin(), sound.end()));
  }
}

TEST(AudioPumpTest, LeadInComesFromThePictureStartOnlyWhenItIsPlausible) {
  using namespace std::chrono;
  // Read once and passed in, so the results can be compared exactly.
  const auto now = system_clock::now();
  const nanoseconds connected = 30ms;
  struct Case {
    const char* what;
    std::optional<system_clock::time_point> picture;
    nanoseconds expected;
  };
  // The time since the connection, 30 ms, is the fallback when the start is missing, lies ahead of
  // now or is a minute old. A start equal to now is still used and gives 0, not the fallback.
  const Case cases[] = {
      {"not known", std::nullopt, connected},
      {"shortly before", now - 250ms, 250ms},
      {"just now", now, 0ns},
      {"in the future (clock set back)", now + 1s, connected},
      {"long before (not this picture)", now - 60s, connected},
  };
  for (const auto& c : cases) EXPECT_EQ(lead_in(connected, c.picture, now), c.expected) << c.what;
}

TEST(AudioPumpTest, ALateBurstAfterSilenceDoesNotPushTheTrackAheadOfRealTime) {
  // A busy machine: nothing comes for 300 ms (covered with silence), then the same 300 ms
  // arrive at once, then packets come in time again. Written whole, the burst would put
  // every later sound 300 ms behind the picture.
  AudioLogCapture logs;
  // 80 frames at 8000 last 10 ms, so the 30 packets of the burst hold exactly the 300 ms that were
  // missed.
  constexpr uint32_t rate = 8000, fs = 2, per_packet = 80;  // 10 ms packets
  constexpr int burst = 30, in_time = 20;
  Rig rig;
  const auto began = Clock::now();
  // The generator is a lambda that cannot change its own captures, so its progress is kept behind
  // a shared_ptr; copies of the generator then go on from the same state.
  struct Script {
    std::optional<Clock::time_point> burst_at;
    Clock::time_point next_in_time;
    int sent = 0;
  };
  auto script = std::make_shared<Script>();
  rig.generator = [=](int) -> std::optional<ScriptStep> {
    const auto now = Clock::now();
    // Counted from the first call and not from the start of the test, so the gap has its full
    // length however long the thread takes to get going.
    if (!script->burst_at) script->burst_at = now + 300ms;
    if (now < *script->burst_at || script->sent >= burst + in_time) return std::nullopt;
    // Burst packets are handed out on every call without a look at the clock. After them a packet
    // is held back until 10 ms have passed since the last one.
    if (script->sent >= burst) {
      if (now < script->next_in_time) return std::nullopt;
      script->next_in_time = now + 10ms;
    }
    // Fills each packet with its own number, 1 to 50, so a write shows which packet it came from,
    // and 0 is left to mean silence.
    const auto k = static_cast<uint8_t>(1 + script->sent++);
    return ScriptPacket{per_packet, false, std::vector<uint8_t>(per_packet * fs, k)};
  };
  rig.start(rate, 16, fs, {});
  ASSERT_TRUE(
      eventually([&] { return rig.stream->next_calls > 0 && script->sent >= burst + in_time; }));
  // sent counts the packets handed over, not those written; the pause gives the last one time to
  // reach the pipe.
  std::this_thread::sleep_for(100ms);
  rig.finish();
  const auto writes = rig.pipe->snapshot();
  std::size_t total = 0;
  std::set<uint8_t> written_packets;
  for (const auto& w : writes) {
    total += frames_of(w, fs);
    // At each write the track may be longer than the time since the start by 20 ms and one frame
    // at most. Half a second in, that is 0.52 × 8000 + 1 = 4161 frames.
    const double allowed_s = std::chrono::duration<double>(w.entered - began).count() + 0.02;
    EXPECT_LE(static_cast<double>(total), allowed_s * rate + 1);
    if (!w.bytes.empty() && w.bytes.front() != 0) written_packets.insert(w.bytes.back());
  }
  // Part of the burst is left out; every packet that came in time afterwards is kept.
  EXPECT_LT(written_packets.size(), static_cast<std::size_t>(burst + in_time));
  // Checks packets 33 to 50. Number 31 is not one that came in time: next_in_time is still unset
  // when the burst ends, so it follows without a pause.
  for (int k = burst + 3; k <= burst + in_time; ++k)
    EXPECT_TRUE(written_packets.contains(static_cast<uint8_t>(k))) << k;
  const auto infos = logs.at(spdlog::level::info);
  // Leaving sound out must not pass silently: an info line has to mention it.
  EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& l) {
    return l.find("który przyszedł po czasie") != std::string::npos;
  }));
}

TEST(AudioPumpTest, ASourceOfLongBlocksKeepsEveryBlockAfterTheFirst) {
  // Some microphones hand their sound over in blocks far longer than the 50 ms after which a
  // quiet device gets silence. Filled with silence between blocks, every block would come
  // late and be left out; a source known to do that is waited for.
  constexpr uint32_t rate = 8000, fs = 2, block = 1600;  // 200 ms blocks
  constexpr int blocks = 6;
  struct Case {
    bool long_blocks;
    bool later_blocks_whole;
  };
  // The second case is the counter-check: the same blocks without the flag must show the damage,
  // or the first case would prove nothing.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.long_blocks ? "long blocks expected" : "short fragments expected");
    Rig rig;
    rig.long_blocks = c.long_blocks;
    auto sent = std::make_shared<int>(0);
    // Blocks fall due on a fixed grid of 200 ms from here. next is moved on from its old value and
    // not from the current time, so a late call does not delay the blocks after it.
    auto next = std::make_shared<Clock::time_point>(Clock::now() + 200ms);
    rig.generator = [=](int) -> std::optional<ScriptStep> {
      if (*sent >= blocks || Clock::now() < *next) return std::nullopt;
      *next += 200ms;
      const auto k = static_cast<uint8_t>(1 + (*sent)++);
      return ScriptPacket{block, false, std::vector<uint8_t>(block * fs, k)};
    };
    rig.start(rate, 16, fs, {});
    ASSERT_TRUE(eventually([&] { return *sent >= blocks; }));
    std::this_thread::sleep_for(50ms);
    rig.finish();
    // Summed over writes, as a block may be split or come out shorter than it was.
    std::map<uint8_t, std::size_t> kept;  // frames of each block in the track
    for (const auto& w : rig.pipe->snapshot())
      if (!w.bytes.empty() && w.bytes.front() != 0) kept[w.bytes.front()] += frames_of(w, fs);
    for (int k = 2; k <= blocks; ++k) {
      // A block that left nothing behind is looked up as 0 frames, which counts as not whole.
      const std::size_t frames = kept[static_cast<uint8_t>(k)];
      // Whole means exactly 1600 frames. That must hold for blocks 2 to 6 in the first case and
      // for none of them in the second, so one surviving block there is a failure too.
      EXPECT_EQ(frames == block, c.later_blocks_whole) << "block " << k << ": " << frames;
    }
  }
}

TEST(AudioPumpTest, AStallCoversOneSecondOnlyAndSkipsTheRest) {
  AudioLogCapture logs;
  constexpr uint32_t rate = 8000;
  constexpr uint32_t fs = 2;
  Rig rig;
  // The second silence write blocks for three seconds, like a reader that stopped reading.
  rig.start(rate, 16, fs, {}, {ConnectResult::Connected},
            [](std::size_t i, std::atomic<bool>&) -> std::expected<void, std::string> {
              if (i == 1) std::this_thread::sleep_for(3s);
              return {};
            });
  ASSERT_TRUE(eventually([&] { return rig.pipe->count() >= 4; }));
  rig.finish();
  const auto writes = rig.pipe->snapshot();
  EXPECT_EQ(frames_of(writes[2], fs), rate);
  // The two seconds beyond the cap are gone, not queued for later writes.
  EXPECT_LT(frames_of(writes[3], fs), rate / 2);
}

// The capture's failures as each system names them in the log.
#ifdef _WIN32
#define EKR_READ_FAILED "GetNextPacketSize failed"
#define EKR_READ_END "GetNextPacketSize error"
#define EKR_CONNECT_FAILED "ConnectNamedPipe failed"
#else
#define EKR_READ_FAILED "odczyt dźwięku nie powiódł się"
#define EKR_READ_END "sound read error"
#define EKR_CONNECT_FAILED "nie można otworzyć kolejki FIFO"
#endif

TEST(AudioPumpTest, ConnectionEndReasonsAndTheirLogLines) {
  // Which writes the pipe refuses. A thread that starts late (a loaded machine) first covers
  // the time since the track's origin with silence; that write is refused only where the
  // case is about silence, and counted in the summary otherwise.
  enum class Refused { None, Packets, Silence };
  struct Case {
    const char* name;
    std::deque<ScriptStep> steps;
    Refused refused;
    bool stop_during_write;
    const char* warning;  // nullptr: none
    const char* summary;  // up to the count of silence writes that went through
  };
  const std::vector<uint8_t> one_frame{1, 2, 3, 4};
  const std::vector<Case> cases{
      {"packet query fails",
       {ScriptError{"urządzenie zniknęło"}},
       Refused::None,
       false,
       "audio::capture: " EKR_READ_FAILED ": urządzenie zniknęło",
       "audio::capture: połączenie zakończone (" EKR_READ_END ") — pakiety audio: 0, "
       "pakiety ciszy: "},
      {"audio write fails",
       {ScriptPacket{1, false, one_frame}},
       Refused::Packets,
       false,
       "audio::capture: zapis pakietu audio do potoku nie powiódł się: Broken pipe",
       "audio::capture: połączenie zakończone (audio pipe write) — pakiety audio: 0, pakiety "
       "ciszy: "},
      {"silence write fails",
       {},
       Refused::Silence,
       false,
       "audio::capture: zapis ciszy do potoku nie powiódł się: Broken pipe",
       "audio::capture: połączenie zakończone (silence pipe write) — pakiety audio: 0, pakiety "
       "ciszy: "},
      {"write cut short by stop",
       {},
       Refused::Silence,
       true,
       nullptr,
       "audio::capture: połączenie zakończone (silence pipe write) — pakiety audio: 0, pakiety "
       "ciszy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioLogCapture logs;
    Rig rig;
    std::atomic<int> silence_passed{0};
    const auto record = rig.pipe;
    rig.start(48000, 32, 4, c.steps, {ConnectResult::Connected},
              [&, record](std::size_t index,
                          std::atomic<bool>& stop) -> std::expected<void, std::string> {
                const auto bytes = record->snapshot().at(index).bytes;
                const bool silence = std::ranges::all_of(bytes, [](uint8_t b) { return b == 0; });
                const bool refuse =
                    silence ? c.refused == Refused::Silence : c.refused == Refused::Packets;
                if (!refuse) {
                  if (silence) ++silence_passed;
                  return {};
                }
                if (c.stop_during_write) stop.store(true);
                return std::unexpected(std::string("Broken pipe"));
              });
    if (c.stop_during_write) {
      // The thread ends by itself: nothing more to wait for.
      rig.thread.join();
      EXPECT_EQ(rig.pipe->disconnects.load(), 0);
    } else {
      // The client is dropped and the next one awaited.
      ASSERT_TRUE(eventually([&] { return rig.pipe->waits.load() >= 2; }));
      EXPECT_EQ(rig.pipe->disconnects.load(), 1);
    }
    rig.finish();
    const auto warn = logs.at(spdlog::level::warn);
    if (c.warning) {
      EXPECT_EQ(warn, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(warn.empty());
    }
    const auto info = logs.at(spdlog::level::info);
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[2], c.summary + std::to_string(silence_passed.load()));
    EXPECT_EQ(rig.stream->stops.load(), 1);
  }
}

TEST(AudioPumpTest, AStreamThatCannotOpenIsSilenceWhenTheFormatIsKnownElseTheClientIsDropped) {
  constexpr uint32_t rate = 48000;
  const std::string failure =
      "audio::capture: nie udało się pobrać urządzenia sink.id: nie znaleziono";
  {
    SCOPED_TRACE("frame size unknown: nothing to write, each client is dropped");
    AudioLogCapture logs;
    Rig rig;
    rig.start(rate, 16, 4, {}, {ConnectResult::Connected, ConnectResult::Connected}, {},
              OpenError{OpenStep::Device, "nie znaleziono"});
    ASSERT_TRUE(eventually([&] { return rig.pipe->waits.load() >= 3; }));
    rig.finish();
    EXPECT_EQ(rig.opens.load(), 2);
    EXPECT_EQ(rig.pipe->disconnects.load(), 2);
    EXPECT_EQ(rig.pipe->count(), 0u);
    EXPECT_EQ(logs.at(spdlog::level::warn), (std::vector<std::string>{failure, failure}));
    EXPECT_EQ(rig.outcome->wait(0ms), "nie udało się pobrać urządzenia sink.id: nie znaleziono");
  }
  {
    SCOPED_TRACE("frame size known: the client reads silence as time passes, and stays");
    AudioLogCapture logs;
    Rig rig;
    rig.known_frame_size = 4;
    rig.start(rate, 16, 4, {}, {ConnectResult::Connected}, {},
              OpenError{OpenStep::Stream, "", "GetService(IAudioCaptureClient)"});
    EXPECT_EQ(rig.outcome->wait(2s), "GetService(IAudioCaptureClient) failed");
    const auto began = Clock::now();
    std::this_thread::sleep_for(400ms);
    rig.finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const auto writes = rig.pipe->snapshot();
    std::size_t frames = 0;
    for (const auto& w : writes) {
      EXPECT_TRUE(all_bytes(w.bytes, 0x00));
      frames += frames_of(w, 4);
    }
    // As long as the time it ran (a write's worth short at most), and not in 5 ms dribbles.
    EXPECT_NEAR(static_cast<double>(frames) / rate, seconds, 0.08);
    EXPECT_LE(writes.size(), 25u);
    EXPECT_EQ(rig.pipe->disconnects.load(), 0);
    EXPECT_EQ(logs.at(spdlog::level::warn),
              (std::vector<std::string>{"audio::capture: GetService(IAudioCaptureClient) failed"}));
  }
}

// wait has three answers: nullopt when nothing was decided in the time given, the text of a
// failure, or "" once the device is open.
TEST(AudioPumpTest, TheOutcomeOfOpeningIsThatOfTheLatestConnection) {
  OpenOutcome outcome;
  EXPECT_EQ(outcome.wait(10ms), std::nullopt);  // nobody connected yet
  outcome.connected();
  // The result arrives from another thread 50 ms into a wait of up to 5 s, so a wait already under
  // way must pick it up.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    outcome.failed("Start failed: x");
  });
  EXPECT_EQ(outcome.wait(5s), "Start failed: x");
  later.join();
  // A new connection clears the old failure; otherwise the next wait would return "Start failed:
  // x" at once, for an attempt that is still open.
  outcome.connected();  // the next attempt's FFmpeg
  EXPECT_EQ(outcome.wait(10ms), std::nullopt);
  outcome.opened();
  EXPECT_EQ(outcome.wait(0ms), "");
}

TEST(AudioPumpTest, WaitingForAClientThatFailsEndsTheThread) {
  for (const bool stopping : {false, true}) {
    SCOPED_TRACE(stopping);
    AudioLogCapture logs;
    Rig rig;
    rig.stop_on_wait = stopping;
    rig.start(48000, 16, 4, {}, {ConnectResult::Failed});
    rig.thread.join();
    // The device was opened as the capture began; the thread leaves it stopped.
    EXPECT_EQ(rig.opens.load(), 1);
    EXPECT_EQ(rig.stream->stops.load(), 1);
    if (stopping) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_EQ(logs.at(spdlog::level::warn),
                std::vector<std::string>{"audio::capture: " EKR_CONNECT_FAILED
                                         ": open: Permission denied"});
    }
  }
}

TEST(AudioPumpTest, OpenFailuresNameTheirStep) {
  struct Case {
    OpenError error;
    const char* capture;
    const char* keepalive;
  };
  const Case cases[] = {
      // Where the system names its calls (Windows), its texts, as they were.
      {{OpenStep::Connect, "", "CoCreateInstance(MMDeviceEnumerator)"},
       "audio::capture: CoCreateInstance(MMDeviceEnumerator) failed",
       "audio::keepalive: CoCreateInstance(MMDeviceEnumerator) failed"},
      {{OpenStep::Device, "", "GetDevice"},
       "audio::capture: nie udało się pobrać urządzenia dev-7",
       "audio::keepalive: nie udało się pobrać urządzenia"},
      {{OpenStep::Stream, "", "Activate(IAudioClient)"},
       "audio::capture: Activate(IAudioClient) failed",
       "audio::keepalive: Activate(IAudioClient) failed"},
      {{OpenStep::Format, "", "GetMixFormat"},
       "audio::capture: GetMixFormat failed",
       "audio::keepalive: GetMixFormat failed"},
      {{OpenStep::Stream, "E", "Initialize (loopback)"},
       "audio::capture: Initialize (loopback) failed: E",
       "audio::keepalive: Initialize (loopback) failed: E"},
      {{OpenStep::Stream, "", "GetBufferSize"},
       "audio::capture: GetBufferSize failed",
       "audio::keepalive: GetBufferSize failed"},
      {{OpenStep::Start, "E", "Start"},
       "audio::capture: Start failed: E",
       "audio::keepalive: Start failed: E"},
      // Otherwise by the step, always with the system's reason.
      {{OpenStep::Connect, "Connection refused"},
       "audio::capture: nie można połączyć się z serwerem dźwięku: Connection refused",
       "audio::keepalive: nie można połączyć się z serwerem dźwięku: Connection refused"},
      {{OpenStep::Device, "brak"},
       "audio::capture: nie udało się pobrać urządzenia dev-7: brak",
       "audio::keepalive: nie udało się pobrać urządzenia: brak"},
      {{OpenStep::Format, "E"},
       "audio::capture: nie można odczytać formatu dźwięku urządzenia: E",
       "audio::keepalive: nie można odczytać formatu dźwięku urządzenia: E"},
      {{OpenStep::Stream, "E"},
       "audio::capture: nie można utworzyć strumienia dźwięku: E",
       "audio::keepalive: nie można utworzyć strumienia dźwięku: E"},
      {{OpenStep::Start, "E"},
       "audio::capture: nie można uruchomić strumienia dźwięku: E",
       "audio::keepalive: nie można uruchomić strumienia dźwięku: E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_open_message(c.error, "dev-7"), c.capture);
    EXPECT_EQ(keepalive_open_message(c.error), c.keepalive);
  }
}

TEST(AudioPumpTest, SilenceFramesRoundDownAndCapAtOneSecond) {
  struct Case {
    uint64_t ns;
    uint32_t rate;
    uint32_t frames;
  };
  // 5 ms at 44100 is 220.5 frames and gives 220; one nanosecond short of a second at 48000 gives
  // 47999, not 48000. In the overflow case the product would be 7.68 × 10^22, while 64 bits end
  // near 1.8 × 10^19.
  for (const Case c : {Case{50'000'000, 48000, 2400}, Case{5'000'000, 44100, 220},
                       Case{999'999'999, 48000, 47999}, Case{3'000'000'000, 48000, 48000},
                       // would overflow 64 bits before the division
                       Case{400'000'000'000'000'000, 192000, 192000}, Case{0, 48000, 0}}) {
    EXPECT_EQ(silence_frames(c.ns, c.rate), c.frames) << c.ns << " ns at " << c.rate;
  }
}

// Counts into atomics shared with the test, as the stream itself is handed over to the keepalive
// loop and cannot be asked afterwards.
class CountingKeepalive final : public platform::KeepaliveStream {
 public:
  explicit CountingKeepalive(std::shared_ptr<std::atomic<int>> top_ups,
                             std::shared_ptr<std::atomic<int>> stops)
      : top_ups_(std::move(top_ups)), stops_(std::move(stops)) {}
  void top_up() override { ++*top_ups_; }
  void stop() override { ++*stops_; }

 private:
  std::shared_ptr<std::atomic<int>> top_ups_, stops_;
};

TEST(AudioKeepaliveTest, TopsUpUntilStoppedThenStopsTheStream) {
  AudioLogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto top_ups = std::make_shared<std::atomic<int>>(0);
  auto stops = std::make_shared<std::atomic<int>>(0);
  std::thread t([&] {
    keepalive_with({"", stop}, [&](const std::string&) {
      return std::expected<std::unique_ptr<platform::KeepaliveStream>, OpenError>(
          std::make_unique<CountingKeepalive>(top_ups, stops));
    });
  });
  ASSERT_TRUE(eventually([&] { return top_ups->load() >= 3; }));
  // The stream must not be stopped while the loop still tops it up; after the join it must have
  // been stopped exactly once.
  EXPECT_EQ(stops->load(), 0);
  stop->store(true);
  t.join();
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ(logs.at(spdlog::level::info),
            std::vector<std::string>{"audio::keepalive: uruchomiony (silent render)"});
}

TEST(AudioThreadsTest, AnExceptionEndsOnlyTheThreadWithAWarning) {
  AudioLogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // An exception that leaves a std::thread's function ends the whole process through
  // std::terminate, so both loops have to catch it themselves.
  std::thread keepalive([&] {
    keepalive_with({"x", stop},
                   [](const std::string&)
                       -> std::expected<std::unique_ptr<platform::KeepaliveStream>, OpenError> {
                     throw std::runtime_error("device vanished");
                   });
  });
  // Joined before the capture starts, which fixes the order of the two warnings compared at the
  // end.
  keepalive.join();
  CaptureParams p;
  p.stop_flag = stop;
  p.pipe = std::make_unique<ScriptedPipe>(std::deque<ConnectResult>{ConnectResult::Connected},
                                          std::make_shared<ScriptedPipe::Record>(), stop,
                                          ScriptedPipe::WriteHook{});
  std::thread capture([&] {
    capture_with(std::move(p),
                 [](const std::string&)
                     -> std::expected<std::unique_ptr<platform::LoopbackStream>, OpenError> {
                   // A different branch of std::exception than the runtime_error above, so
                   // catching that one type alone would not be enough.
                   throw std::bad_alloc();
                 });
  });
  capture.join();
  EXPECT_EQ(logs.at(spdlog::level::warn),
            (std::vector<std::string>{"audio::keepalive: device vanished",
                                      "audio::capture: std::bad_alloc"}));
}

TEST(AudioKeepaliveTest, OpenFailureLogsOneWarningAndEnds) {
  AudioLogCapture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  keepalive_with({"gone", stop}, [](const std::string&) {
    return std::expected<std::unique_ptr<platform::KeepaliveStream>, OpenError>(
        std::unexpected(OpenError{OpenStep::Device, "x"}));
  });
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"audio::keepalive: nie udało się pobrać urządzenia: x"});
  EXPECT_TRUE(logs.at(spdlog::level::info).empty());
}

}  // namespace
}  // namespace ekr::audio
