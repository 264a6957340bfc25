// System audio against the real PulseAudio server of the test desktop (scripts/with-desktop:
// the null sink "ekr_null" as default, the 880 Hz source "ekr_mic" as microphone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "feeds/sound_feed.hpp"
#include "feeds/sound_pump.hpp"
#include "platform/audio.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/session.hpp"
#include "recording/inputs.hpp"
#include "sources/audio_devices.hpp"
#include "support/audio_test_support.hpp"
#include "support/test_env.hpp"

namespace ekr {
namespace {

using testing::AudioLogCapture;
using testing::eventually;

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class AudioPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    if (sh("pactl list short sinks 2>/dev/null | cut -f2 | grep -x ekr_null").empty())
      GTEST_SKIP() << "needs the test desktop's audio server (scripts/with-desktop)";
  }
};

// Samples of the first channel as numbers in [-1, 1].
std::vector<double> first_channel(const std::vector<uint8_t>& bytes, const MixFormat& f) {
  const std::size_t sample = f.bits_per_sample / 8u;
  const std::size_t frame = sample * f.channels;
  std::vector<double> out;
  for (std::size_t i = 0; i + frame <= bytes.size(); i += frame) {
    const uint8_t* p = bytes.data() + i;
    if (f.is_float) {
      float v;
      std::memcpy(&v, p, 4);
      out.push_back(v);
    } else if (f.bits_per_sample == 8) {
      out.push_back((p[0] - 128) / 128.0);
    } else {
      // Little-endian signed, widened from the top byte down.
      int64_t v = static_cast<int8_t>(p[sample - 1]);
      for (std::size_t b = sample - 1; b-- > 0;) v = (v << 8) | p[b];
      out.push_back(static_cast<double>(v) /
                    std::ldexp(1.0, static_cast<int>(f.bits_per_sample) - 1));
    }
  }
  return out;
}

std::vector<uint8_t> read_bytes(int fd, std::size_t want) {
  std::vector<uint8_t> out(want);
  std::size_t got = 0;
  while (got < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST_F(AudioPulseTest, ProbeReportsTheSinksFormatAsTheServerSeesIt) {
  // "s16le 2ch 44100Hz", the server's own description of the default sink's spec.
  const std::string spec =
      sh("pactl list short sinks | awk -v s=\"$(pactl get-default-sink)\" '$2 == s {print $4, $5, "
         "$6}'");
  ASSERT_FALSE(spec.empty());
  std::istringstream in(spec);
  std::string format, channels, rate;
  in >> format >> channels >> rate;

  for (const std::string id : {"", "ekr_null"}) {
    SCOPED_TRACE(id);
    auto m = platform::probe_mix_format(id);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(std::to_string(m->sample_rate) + "Hz", rate);
    EXPECT_EQ(std::to_string(m->channels) + "ch", channels);
    const bool is_float = format.starts_with("float32");
    EXPECT_EQ(m->is_float, is_float);
    if (format == "s16le") {
      EXPECT_EQ(m->bits_per_sample, 16);
    }
    if (is_float) {
      EXPECT_EQ(m->bits_per_sample, 32);
    }
  }
}

TEST_F(AudioPulseTest, AStaleDeviceIsNamedInTheStartErrorAndNothingStarts) {
  AudioLogCapture logs;
  auto capture =
      start_system_sound("ekr_sink_that_was_unplugged", sound_pipe_maker(platform::capture_api()));
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(),
            "Nie można uruchomić nagrywania dźwięku systemowego: nie znaleziono urządzenia "
            "odtwarzania: ekr_sink_that_was_unplugged");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AudioPulseTest, DeviceListHasTheSinksAndRealMicrophonesOnly) {
  const auto j = sources::list_audio_devices();
  bool found_sink = false;
  for (const auto& e : j["system"]) {
    if (e["id"] == "ekr_null") {
      found_sink = true;
      EXPECT_EQ(e["name"], "Wirtualne_wyjscie");
    }
  }
  EXPECT_TRUE(found_sink) << j.dump();
  const auto mics = j["microphones"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(mics.begin(), mics.end(), "Wirtualny_mikrofon"), mics.end()) << j.dump();
  for (const auto& m : mics) EXPECT_FALSE(m.starts_with("Monitor of")) << m;

  EXPECT_EQ(platform::resolve_microphone("Wirtualny_mikrofon"), "ekr_mic");
  EXPECT_EQ(platform::resolve_microphone("Nieznany"), "Nieznany");
}

TEST_F(AudioPulseTest, ATonePlayedIntoTheSinkComesOutOfThePipe) {
  AudioLogCapture logs;
  auto capture = start_system_sound("", sound_pipe_maker(platform::capture_api()));
  ASSERT_TRUE(capture) << capture.error();
  const MixFormat f = (*capture)->format();
  const std::string path = (*capture)->pipe_name();

  const std::string module = sh("pactl load-module module-sine sink=ekr_null frequency=440");
  ASSERT_FALSE(module.empty());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::size_t frame = f.bits_per_sample / 8u * f.channels;
  const auto bytes = read_bytes(fd, std::size_t{f.sample_rate} * frame * 2);
  sh("pactl unload-module " + module);
  ASSERT_EQ(bytes.size(), std::size_t{f.sample_rate} * frame * 2);

  // Somewhere in the stream a quarter second is loud and crosses zero 440 times a second.
  // (On a loaded machine late packets leave gaps that the pump fills with silence, so the
  // tone need not sit at a fixed place.)
  const auto all = first_channel(bytes, f);
  const std::size_t window = f.sample_rate / 4;
  bool found = false;
  int best_crossings = 0;
  for (std::size_t start = 0; start + window <= all.size() && !found; start += window / 5) {
    double energy = 0;
    int crossings = 0;
    for (std::size_t i = start; i < start + window; ++i) {
      energy += all[i] * all[i];
      if (i > start && (all[i - 1] < 0) != (all[i] < 0)) ++crossings;
    }
    if (std::sqrt(energy / static_cast<double>(window)) > 0.01) best_crossings = crossings;
    found =
        std::sqrt(energy / static_cast<double>(window)) > 0.01 && std::abs(crossings - 220) <= 8;
  }
  EXPECT_TRUE(found) << "no 440 Hz quarter second; crossings of a loud window: " << best_crossings;

  capture->reset();
  // Released: the reader sees the end of its input and the FIFO is gone.
  std::vector<uint8_t> rest(4096);
  ssize_t n = 0;
  while ((n = ::read(fd, rest.data(), rest.size())) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
  EXPECT_FALSE(platform::path_exists(path));
  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "audio::keepalive: uruchomiony (silent render)"),
            info.end());
  EXPECT_NE(
      std::find(info.begin(), info.end(), "audio::capture: nagrywanie PulseAudio uruchomione"),
      info.end());
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
}

// A second audio server of the test's own, so that it can be killed mid-recording.
class PrivateServer {
 public:
  PrivateServer() {
    const std::string dir = dir_.str();
    const std::string socket = dir + "/native";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", dir.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      const std::string proto =
          "module-native-protocol-unix socket=" + socket + " auth-anonymous=1";
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
               "--use-pid-file=no", "--disallow-exit", "--log-target=stderr", "--log-level=0", "-L",
               proto.c_str(), "-L", "module-null-sink sink_name=ekr_doomed", nullptr);
      ::_exit(127);
    }
    server_ = "unix:" + socket;
    ready_ = eventually(
        [&] { return !sh("PULSE_SERVER=" + server_ + " pactl info 2>/dev/null").empty(); });
  }
  ~PrivateServer() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return server_; }

 private:
  test::TempDir dir_{"ekr-pulse-"};
  std::string server_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(AudioPulseTest, TheServerDyingEndsTheAudioInputAndTheStopDoesNotHang) {
  PrivateServer server;
  ASSERT_TRUE(server.ready());
  std::optional<test::ScopedEnv> pulse(std::in_place, "PULSE_SERVER", server.address());
  AudioLogCapture logs;
  auto capture = start_system_sound("ekr_doomed", sound_pipe_maker(platform::capture_api()));
  ASSERT_TRUE(capture) << capture.error();

  const int fd = ::open((*capture)->pipe_name().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(read_bytes(fd, 4096).empty());
  // Both streams are connected to the doomed server before the others get theirs back.
  ASSERT_TRUE(eventually([&] { return logs.at(spdlog::level::info).size() >= 3; }));
  pulse.reset();
  server.kill();
  // What was recorded so far stays; then the input ends, as when a device disappears.
  std::vector<uint8_t> buf(4096);
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
  capture->reset();

  const auto warn = logs.at(spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("audio::capture: odczyt dźwięku nie powiódł się: ")) << warn[0];
  const auto info = logs.at(spdlog::level::info);
  EXPECT_NE(std::find_if(info.begin(), info.end(),
                         [](const std::string& l) {
                           return l.starts_with(
                               "audio::capture: połączenie zakończone (sound read error)");
                         }),
            info.end());
}

// An audio server that takes every connection and then never answers, as a hung (or
// stopped) one does: a listening socket that nobody serves. A real server cannot be made to
// do this on demand.
class HungServer {
 public:
  HungServer() {
    path_ = dir_.str() + "/native";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0)
      path_.clear();
  }
  ~HungServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;
  bool ready() const { return !path_.empty(); }
  std::string address() const { return "unix:" + path_; }

 private:
  test::TempDir dir_{"ekr-hung-"};
  std::string path_;
  int fd_ = -1;
};

// How long a thread takes to end once its stop flag is set.
std::chrono::milliseconds time_to_stop(std::atomic<bool>& stop, std::thread& t) {
  const auto asked = std::chrono::steady_clock::now();
  stop = true;
  t.join();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               asked);
}

// A hung server holds each step of opening a stream for the server's time limit (3 s): a stop
// during the open must end the wait at once (a stop holds the recording lock meanwhile), with
// the open's usual warning. "At once" is checked against a second, well under that limit.
TEST(HungAudioServer, OpeningStreamsGivesUpOnAStop) {
  std::signal(SIGPIPE, SIG_IGN);
  HungServer server;
  ASSERT_TRUE(server.ready());
  test::ScopedEnv pulse("PULSE_SERVER", server.address());
  AudioLogCapture logs;

  {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread keepalive(audio::keepalive, audio::KeepaliveParams{"", stop});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(time_to_stop(*stop, keepalive), std::chrono::seconds(1));
  }
  {
    auto pipe = platform::create_pipe(*audio_pipe_name(platform::capture_api(), 9000));
    ASSERT_TRUE(pipe) << pipe.error();
    const std::string fifo = (*pipe)->name();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread capture(audio::capture,
                        audio::CaptureParams{"", stop, std::move(*pipe), 48000, 16});
    // FFmpeg's part: it connects, and the capture then opens the device.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return logs.at(spdlog::level::info).size() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(time_to_stop(*stop, capture), std::chrono::seconds(1));
    // The pipe is closed: FFmpeg reads the end of its input.
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(
      logs.at(spdlog::level::warn),
      (std::vector<std::string>{
          "audio::keepalive: nie można połączyć się z serwerem dźwięku: przerwano: nagrywanie "
          "jest zatrzymywane",
          "audio::capture: nie można połączyć się z serwerem dźwięku: przerwano: nagrywanie jest "
          "zatrzymywane"}));
  EXPECT_EQ(logs.at(spdlog::level::info),
            (std::vector<std::string>{"audio::capture: FFmpeg połączył się z pipe'em"}));

  // A start has no stop to watch: it gives up after the server's time limit with the start's
  // text, and leaves no thread behind.
  auto started = start_system_sound("", sound_pipe_maker(platform::capture_api()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Nie można uruchomić nagrywania dźwięku systemowego: serwer dźwięku nie odpowiada");
}

}  // namespace
}  // namespace ekr
