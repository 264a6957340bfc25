// The screen cast's writer over the real FIFO, with a scripted desktop in place of the
// portal: what a reader slower than the frame rate (a busy encoder) gets. Frames go into
// the pipe by reference, so a picture changed too early would show in what is read.
#include "recording/screen_cast_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "platform/audio.hpp"
#include "platform/process.hpp"
#include "platform/screen_cast.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_args.hpp"

namespace ekr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Larger than a pipe's buffer, so a reader that does not read holds the writer up.
constexpr uint32_t kSide = 256;
constexpr std::size_t kFrameBytes = std::size_t{kSide} * kSide * 4;

// Every 8 bytes of a frame hold its serial; the frame's storage is reused, as the real
// cast reuses what it gets back.
void paint(platform::CastFrame& f, uint64_t serial) {
  f.width = f.height = kSide;
  f.pixels.resize(kFrameBytes);
  for (std::size_t at = 0; at < kFrameBytes; at += sizeof serial)
    std::memcpy(f.pixels.data() + at, &serial, sizeof serial);
  f.view = f.pixels;
  f.serial = serial;
}

// A desktop whose picture changes every 5 ms.
class ChangingDesktop final : public platform::ScreenCast {
 public:
  const std::string& restore_token() const override { return token_; }
  bool next_frame(platform::CastFrame& into, uint64_t after,
                  std::chrono::milliseconds limit) override {
    if (serial() <= after)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, 5ms));
    const uint64_t now = serial();
    if (now <= after) return false;
    paint(into, now);
    return true;
  }
  std::optional<std::string> ended() const override { return std::nullopt; }

 private:
  uint64_t serial() const { return 1 + static_cast<uint64_t>((Clock::now() - start_) / 5ms); }
  Clock::time_point start_ = Clock::now();
  std::string token_;
};

TEST(ScreenCastFeed, AReaderBehindTheFrameRateGetsTheNewestPictureEveryTime) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const std::string path =
      *dir + "/" + ffargs::video_fifo_file_name(platform::process_id(), 900'100);
  auto fifo = platform::create_audio_pipe(path);
  ASSERT_TRUE(fifo) << fifo.error();

  // At 30 frames a second the writer owes a frame every 33 ms; this reader takes one every
  // 100 ms, as an encoder that cannot keep up does.
  platform::CastFrame first;
  paint(first, 1);
  auto feed = std::make_unique<ScreenCastFeed>(std::make_unique<ChangingDesktop>(),
                                               std::move(*fifo), std::move(first), 30);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<uint64_t> serials;
  std::vector<uint8_t> buffer(kFrameBytes);
  for (int i = 0; i < 6; ++i) {
    // In two halves with a pause between, as a reader busy between its reads.
    std::size_t got = 0;
    while (got < kFrameBytes) {
      const std::size_t until = got < kFrameBytes / 2 ? kFrameBytes / 2 : kFrameBytes;
      const ssize_t n = ::read(fd, buffer.data() + got, until - got);
      ASSERT_GT(n, 0) << "frame " << i << ": " << std::strerror(errno);
      got += static_cast<std::size_t>(n);
      if (got == kFrameBytes / 2) std::this_thread::sleep_for(20ms);
    }
    uint64_t serial = 0;
    std::memcpy(&serial, buffer.data(), sizeof serial);
    serials.push_back(serial);
    // One picture throughout: none of it changed while FFmpeg was reading it.
    std::size_t changed = 0;
    for (std::size_t at = 0; at < kFrameBytes; at += sizeof serial) {
      uint64_t word = 0;
      std::memcpy(&word, buffer.data() + at, sizeof word);
      changed += word != serial;
    }
    EXPECT_EQ(changed, 0u) << "frame " << i << " (serial " << serial << ")";
    std::this_thread::sleep_for(100ms);
  }
  feed.reset();
  ::close(fd);

  // Each frame after the first two (written before the reader fell behind) is a newer picture
  // than the one before: the picture moves, slowly, instead of standing on an old frame.
  for (std::size_t i = 2; i < serials.size(); ++i)
    EXPECT_GT(serials[i], serials[i - 1]) << ::testing::PrintToString(serials);
}

}  // namespace
}  // namespace ekr
