// The capture loop over the real FIFO, with a scripted stream in place of the device: what
// FFmpeg sees when it comes, goes, stops reading or never arrives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>
#include <tuple>

#include "feeds/sound_feed.hpp"
#include "feeds/sound_pump.hpp"
#include "platform/audio.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/session.hpp"
#include "recording/inputs.hpp"
#include "support/audio_test_support.hpp"

namespace ekr::audio {
namespace {

using namespace std::chrono_literals;
using testing::AudioLogCapture;
using testing::eventually;
using testing::ScriptedStream;
using testing::ScriptPacket;
using testing::ScriptStep;

constexpr uint32_t kFrameSize = 4;
constexpr uint8_t kPattern = 0x5A;

// A device that plays all the time: a 256-frame packet on every other query.
std::function<std::optional<ScriptStep>(int)> steady_audio() {
  return [](int call) -> std::optional<ScriptStep> {
    if (call % 2 == 1) return std::nullopt;
    return ScriptPacket{256, false, std::vector<uint8_t>(256 * kFrameSize, kPattern)};
  };
}

class AudioFifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    // A counter no other test of this run uses.
    auto name = audio_pipe_name(platform::capture_api(), 900'000 + next_counter_++);
    ASSERT_TRUE(name) << name.error();
    auto pipe = platform::create_pipe(*name);
    ASSERT_TRUE(pipe) << pipe.error();
    path_ = (*pipe)->name();
    pipe_ = std::move(*pipe);
  }
  void TearDown() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  void start(LoopbackOpener open) {
    CaptureParams p{"dev", stop_, std::move(pipe_), 48000, 32};
    thread_ = std::thread(
        [p = std::move(p), open = std::move(open)]() mutable { capture_with(std::move(p), open); });
  }
  LoopbackOpener scripted(std::function<std::optional<ScriptStep>(int)> gen) {
    return [this, gen](const std::string&)
               -> std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError> {
      ++opens_;
      return std::make_unique<ScriptedStream>(kFrameSize, gen, stream_);
    };
  }
  void stop_and_join() {
    stop_->store(true);
    thread_.join();
  }

  // Reads what is there within a short while; 0 bytes means the end of the input.
  static ssize_t read_some(int fd, std::vector<uint8_t>& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::read(fd, buf.data(), buf.size());
  }

  // Whether the path now names another node than `held` (an O_PATH descriptor, which keeps
  // the old node and so its inode number from being reused, without counting as a reader).
  // Times are no help: every write to a FIFO moves its change time.
  static bool replaced(const std::string& path, int held) {
    struct stat now {
    }, old{};
    if (::stat(path.c_str(), &now) != 0 || ::fstat(held, &old) != 0) return false;
    return now.st_ino != old.st_ino || now.st_dev != old.st_dev;
  }

  inline static uint64_t next_counter_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ScriptedStream::Record> stream_ = std::make_shared<ScriptedStream::Record>();
  std::atomic<int> opens_{0};
  std::unique_ptr<platform::PipeServer> pipe_;
  std::string path_;
  std::thread thread_;
};

TEST_F(AudioFifoTest, NameIsTheFifoInThePrivateRuntimeFolder) {
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(path_, *dir + "/ekranolog_audio_" + std::to_string(platform::process_id()) + "_" +
                       std::to_string(900'000 + next_counter_ - 1));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(AudioFifoTest, AReaderThatGoesAwayIsReportedOnceAndTheNextReaderIsServed) {
  AudioLogCapture logs;
  start(scripted(steady_audio()));

  std::vector<uint8_t> buf(4096);
  const int old_node = ::open(path_.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(old_node, 0);
  {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GT(read_some(fd, buf), 0);
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return logs.at(spdlog::level::info).size() >= 3; }));
  // The next client must find the fresh node, not the one just given up.
  const bool fresh = eventually([&] { return replaced(path_, old_node); });
  ::close(old_node);
  ASSERT_TRUE(fresh);

  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ssize_t n = read_some(fd, buf);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + n, [](uint8_t b) { return b == kPattern; }));
  stop_and_join();
  // The pipe is closed when the thread ends: the reader sees the end of its input.
  ssize_t last = 0;
  while ((last = read_some(fd, buf)) > 0) {
  }
  EXPECT_EQ(last, 0);
  ::close(fd);

  const auto warn = logs.at(spdlog::level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(
      warn[0].starts_with("audio::capture: zapis pakietu audio do potoku nie powiódł się: "))
      << warn[0];
  const auto info = logs.at(spdlog::level::info);
  // The device stays open for the next reader.
  ASSERT_GE(info.size(), 5u);
  EXPECT_TRUE(info[2].starts_with("audio::capture: połączenie zakończone (audio pipe write)"))
      << info[2];
  EXPECT_EQ(info[3], "audio::capture: FFmpeg połączył się z pipe'em");
  EXPECT_TRUE(info[4].starts_with("audio::capture: połączenie zakończone (stop)")) << info[4];
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_EQ(stream_->stops.load(), 1);
  EXPECT_FALSE(platform::path_exists(path_));
}

TEST_F(AudioFifoTest, StopBeforeAnyReaderEndsQuietlyAndRemovesTheFifo) {
  AudioLogCapture logs;
  start(scripted(steady_audio()));
  std::this_thread::sleep_for(100ms);
  stop_and_join();
  EXPECT_TRUE(logs.lines().empty());
  // Opened as the capture began, beside FFmpeg's launch, and stopped with the thread.
  EXPECT_EQ(opens_.load(), 1);
  EXPECT_EQ(stream_->stops.load(), 1);
  EXPECT_FALSE(platform::path_exists(path_));
}

TEST_F(AudioFifoTest, StopWhileAWriteIsBlockedByAReaderThatDoesNotRead) {
  AudioLogCapture logs;
  start(scripted(steady_audio()));
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The FIFO fills up and the writer blocks: the device keeps being asked no more.
  int before = -1;
  ASSERT_TRUE(eventually([&] {
    const int now = stream_->next_calls.load();
    const bool still = now == before && now > 0;
    before = now;
    std::this_thread::sleep_for(100ms);
    return still;
  }));
  stop_and_join();
  ::close(fd);
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty());
  const auto info = logs.at(spdlog::level::info);
  // Connected, opened, ended; the scripted device hands out sound faster than real time, and
  // what runs ahead of it is left out, which a last line may report.
  ASSERT_GE(info.size(), 3u);
  ASSERT_LE(info.size(), 4u);
  EXPECT_TRUE(info[2].starts_with("audio::capture: połączenie zakończone (audio pipe write)"))
      << info[2];
  if (info.size() == 4) {
    EXPECT_NE(info[3].find("przyszedł po czasie"), std::string::npos) << info[3];
  }
}

TEST_F(AudioFifoTest, AClientWhoseStreamCannotOpenSeesTheEndAndIsNotTakenAgain) {
  AudioLogCapture logs;
  start([this](const std::string&)
            -> std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError> {
    ++opens_;
    return std::unexpected(platform::OpenError{platform::OpenStep::Device, "brak"});
  });
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(64);
  // Still holding the FIFO open, the reader gets the end of its input...
  EXPECT_EQ(read_some(fd, buf), 0);
  // ...and is not mistaken for a new client while it lingers.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opens_.load(), 1);
  ::close(fd);
  stop_and_join();
  EXPECT_EQ(logs.at(spdlog::level::warn),
            std::vector<std::string>{"audio::capture: nie udało się pobrać urządzenia dev: brak"});
}

}  // namespace
}  // namespace ekr::audio
