// The screen cast's writer over the real FIFO, with a scripted desktop in place of the
// portal: what a reader slower than the frame rate (a busy encoder) gets, and where the real
// FFmpeg puts each picture in the file. Frames go into the pipe by reference, so a picture
// changed too early would show in what is read.
#include "feeds/screen_cast_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/audio.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/screen_cast.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/inputs.hpp"
#include "recording/record_config.hpp"
#include "support/test_env.hpp"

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

// Reads exactly `n` bytes; false at the end or on an error.
bool read_exact(int fd, uint8_t* into, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The stream's header as FFmpeg reads it: the size the frames have.
struct IvfHeader {
  std::string fourcc;
  uint32_t width = 0, height = 0;
};
IvfHeader read_ivf_header(int fd) {
  uint8_t h[32] = {};
  EXPECT_TRUE(read_exact(fd, h, sizeof h));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 4), "DKIF");
  return {std::string(reinterpret_cast<char*>(h) + 8, 4), static_cast<uint32_t>(le(h + 12, 2)),
          static_cast<uint32_t>(le(h + 14, 2))};
}
// A frame's size from its header (the stamp after it is skipped).
std::size_t read_ivf_frame_size(int fd) {
  uint8_t h[12] = {};
  EXPECT_TRUE(read_exact(fd, h, sizeof h));
  return le(h, 4);
}

// A desktop whose picture changes every 5 ms (or every `every`); `draw` puts picture
// `serial` into a frame.
class ChangingDesktop : public platform::ScreenCast {
 public:
  explicit ChangingDesktop(std::chrono::milliseconds every = 5ms) : every_(every) {}
  const std::string& restore_token() const override { return token_; }
  bool next_frame(platform::CastFrame& into, uint64_t after,
                  std::chrono::milliseconds limit) final {
    if (serial() <= after)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, 5ms));
    const uint64_t now = serial();
    if (now <= after) return false;
    draw(into, now);
    return true;
  }
  std::optional<std::string> ended() const override { return std::nullopt; }

 protected:
  virtual void draw(platform::CastFrame& into, uint64_t serial) { paint(into, serial); }

 private:
  uint64_t serial() const { return 1 + static_cast<uint64_t>((Clock::now() - start_) / every_); }
  std::chrono::milliseconds every_;
  Clock::time_point start_ = Clock::now();
  std::string token_;
};

TEST(ScreenCastFeed, AReaderBehindTheFrameRateGetsTheNewestPictureEveryTime) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const std::string path =
      *dir + "/" + ffargs::video_fifo_file_name(platform::process_id(), 900'100);
  auto fifo = platform::create_pipe(path);
  ASSERT_TRUE(fifo) << fifo.error();

  // At 30 frames a second the writer owes a frame every 33 ms; this reader takes one every
  // 100 ms, as an encoder that cannot keep up does.
  platform::CastFrame first;
  paint(first, 1);
  auto feed =
      std::make_unique<ScreenCastFeed>(std::make_unique<ChangingDesktop>(), std::move(*fifo),
                                       std::move(first), 30, video_pipe_maker());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<uint64_t> serials;
  std::vector<uint8_t> buffer(kFrameBytes);
  read_ivf_header(fd);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(read_ivf_frame_size(fd), kFrameBytes);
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

// A region's feed sends only its part of each frame: the frame's bytes at the crop's rows
// and columns, of the newest picture, for as many frames as are read.
TEST(ScreenCastFeed, ACropSendsOnlyItsPartOfEachFrame) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const std::string path =
      *dir + "/" + ffargs::video_fifo_file_name(platform::process_id(), 900'150);
  auto fifo = platform::create_pipe(path);
  ASSERT_TRUE(fifo) << fifo.error();
  // Each pixel names its place (x, y) and the picture's serial.
  class PlacedDesktop final : public ChangingDesktop {
    void draw(platform::CastFrame& into, uint64_t serial) override {
      into.width = into.height = kSide;
      into.pixels.resize(kFrameBytes);
      for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
          uint8_t* p = into.pixels.data() + (std::size_t{y} * kSide + x) * 4;
          p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y);
          p[2] = static_cast<uint8_t>(serial), p[3] = 0;
        }
      into.view = into.pixels;
      into.serial = serial;
    }
  };
  auto desktop = std::make_unique<PlacedDesktop>();
  platform::CastFrame first;
  ASSERT_TRUE(desktop->next_frame(first, 0, 0ms));
  const CastCrop crop{37, 100, 120, 50};  // an odd column: no alignment assumed
  auto feed = std::make_unique<ScreenCastFeed>(std::move(desktop), std::move(*fifo),
                                               std::move(first), 30, video_pipe_maker(), crop);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // FFmpeg is told the crop's size.
  const auto header = read_ivf_header(fd);
  EXPECT_EQ(header.width, crop.width);
  EXPECT_EQ(header.height, crop.height);
  std::vector<uint8_t> buffer(std::size_t{crop.width} * crop.height * 4);
  for (int frame = 0; frame < 3; ++frame) {
    ASSERT_EQ(read_ivf_frame_size(fd), buffer.size());
    ASSERT_TRUE(read_exact(fd, buffer.data(), buffer.size()));
    std::size_t wrong = 0;
    for (uint32_t y = 0; y < crop.height; ++y)
      for (uint32_t x = 0; x < crop.width; ++x) {
        const uint8_t* p = buffer.data() + (std::size_t{y} * crop.width + x) * 4;
        wrong += p[0] != crop.x + x || p[1] != crop.y + y || p[2] != buffer[2];
      }
    EXPECT_EQ(wrong, 0u) << "frame " << frame;
  }
  feed.reset();
  ::close(fd);
}

// When each picture was taken by the writer, by its serial (wall clock, as FFmpeg's stamps).
struct TakenAt {
  std::mutex mutex;
  std::map<uint64_t, std::chrono::system_clock::time_point> at;
};

// The changing desktop with each picture one colour that spells its
// serial (blue the low byte, green the high one).
// With `late`, each frame comes that long after the desktop showed it and says so, as the
// portal's buffers do; the picture's time is then when it was shown.
class StampedDesktop final : public ChangingDesktop {
 public:
  static constexpr uint32_t kSide = 16;
  explicit StampedDesktop(std::shared_ptr<TakenAt> taken,
                          std::chrono::milliseconds late = std::chrono::milliseconds(0),
                          std::chrono::milliseconds every = std::chrono::milliseconds(5))
      : ChangingDesktop(every), taken_(std::move(taken)), late_(late) {}

 protected:
  void draw(platform::CastFrame& into, uint64_t now) override {
    into.width = into.height = kSide;
    into.pixels.assign(std::size_t{kSide} * kSide * 4, 0);
    for (std::size_t at = 0; at < into.pixels.size(); at += 4) {
      into.pixels[at] = static_cast<uint8_t>(now & 0xff);
      into.pixels[at + 1] = static_cast<uint8_t>(now >> 8);
    }
    into.view = into.pixels;
    into.serial = now;
    into.late = late_;
    into.shown = late_ > 0ms ? std::chrono::system_clock::now() - late_
                             : std::chrono::system_clock::time_point{};
    std::lock_guard lock(taken_->mutex);
    taken_->at.emplace(now, std::chrono::system_clock::now() - late_);
  }

 private:
  std::shared_ptr<TakenAt> taken_;
  std::chrono::milliseconds late_;
};

// A tool's standard output; empty when it failed.
std::string output_of(const std::vector<std::string>& argv) {
  auto cmd = platform::hidden_command(argv.front());
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto out = platform::run_to_completion(cmd, true, false);
  if (!out || out->exit_code != 0) return {};
  return out->stdout_bytes;
}

// FFmpeg recording the feed with the recording's own arguments, with a lossless encoder so
// each colour survives; its log at `log_path`.
std::expected<platform::Child, std::string> record_feed(const ScreenCastFeed& feed, uint32_t fps,
                                                        const std::string& video,
                                                        const std::string& log_path) {
  RecordConfig cfg;
  cfg.fps = fps;
  auto cmd = platform::hidden_command("ffmpeg");
  cmd.args = ffargs::recording_args(platform::CaptureApi::PipeWire, cfg, screen_cast_input(feed),
                                    {}, "ffv1", video);
  auto log = platform::create_truncated(log_path);
  if (!log) return std::unexpected(log.error());
  auto ffmpeg = platform::spawn_with_stdin_pipe(cmd, *log);
  if (!ffmpeg) return std::unexpected(ffmpeg.error().message);
  return std::move(*ffmpeg);
}

// Each picture of a stamped recording where it first shows in the file: (serial, time).
std::vector<std::pair<uint64_t, double>> pictures_in(const std::string& video) {
  std::istringstream times(output_of({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                      "-show_entries", "frame=pts_time", "-of", "csv=p=0", video}));
  const std::string pixels =
      output_of({"ffmpeg", "-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "bgr0", "-"});
  const std::size_t frame_bytes = std::size_t{StampedDesktop::kSide} * StampedDesktop::kSide * 4;
  std::vector<std::pair<uint64_t, double>> found;
  double t = 0;
  for (std::size_t at = 0; at + frame_bytes <= pixels.size() && times >> t; at += frame_bytes) {
    const uint64_t serial =
        static_cast<uint8_t>(pixels[at]) + (uint64_t{static_cast<uint8_t>(pixels[at + 1])} << 8);
    if (found.empty() || found.back().first != serial) found.emplace_back(serial, t);
  }
  return found;
}

// Where each picture lands in the file against the wall clock when the writer took it,
// counted from the picture's start in FFmpeg's log, in ms; checks the middle of them sits
// on the time line and none is a frame off. With only a few pictures, each on the output's
// frame grid, the middle is one of them, anywhere within half a frame: `sparse`.
void expect_on_the_wall_clock(const std::string& video, const std::string& log_path, TakenAt& taken,
                              uint32_t fps, std::size_t at_least, bool sparse = false) {
  const auto text = platform::read_file(log_path);
  ASSERT_TRUE(text) << text.error();
  const auto start = input_start_seconds(*text, 0);
  ASSERT_TRUE(start) << *text;
  std::vector<double> errors_ms;
  std::ostringstream seen;
  for (const auto& [serial, t] : pictures_in(video)) {
    std::lock_guard lock(taken.mutex);
    const auto it = taken.at.find(serial);
    ASSERT_NE(it, taken.at.end()) << "a colour no picture had: " << serial;
    const double instant =
        std::chrono::duration<double>(it->second.time_since_epoch()).count() - *start;
    // A picture shown before the file began is what the file starts with.
    if (instant < 0) continue;
    errors_ms.push_back(1000 * (t - instant));
    seen << " " << serial << "@" << t << "(" << errors_ms.back() << " ms)";
  }
  ASSERT_GE(errors_ms.size(), at_least) << seen.str();
  // A picture is read a moment after it is taken, and a reader running late now and then
  // puts one a little later; the middle of them shows where the time line sits.
  std::vector<double> sorted = errors_ms;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  const double period_ms = 1000.0 / fps;
  EXPECT_GE(median, sparse ? -period_ms / 2 : -5.0) << seen.str();
  EXPECT_LE(median, sparse ? period_ms / 2 : 10.0) << seen.str();
  for (double e : errors_ms) EXPECT_LT(std::abs(e), period_ms) << seen.str();
}

// The sound is placed by the picture's start that FFmpeg reports (the wall-clock stamp of
// its first frame), so each picture must land in the file where the wall clock was when the
// desktop showed it, counted from that start, whatever the frame rate: when the writer took
// it, or earlier by the delay the desktop reports (the portal delivers frames tens of ms
// after showing them). A stamp rounded to the frame rate's grid of the wall clock misses by
// up to half a frame, differently each time; one taken when FFmpeg reads, by the delay.
TEST(ScreenCastFeed, PicturesLandInTheFileAtTheirWallClockTimeFromTheReportedStart) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const test::TempDir tmp("ekr-feed-");
  const auto& out_dir = tmp.path();
  const struct {
    uint32_t fps;
    std::chrono::milliseconds length, late, every;
    std::size_t at_least;  // pictures placed in the file
    bool sparse;
  } cases[] = {{30, 1500ms, 0ms, 5ms, 22, false},
               {2, 3000ms, 0ms, 5ms, 3, false},
               {30, 1500ms, 40ms, 5ms, 22, false},
               // A still screen from the start, then a change now and then, each delivered
               // late: the repeats before the first change must already wait for it, or it
               // lands after them, the delay late.
               {30, 3000ms, 50ms, 700ms, 3, true}};
  uint64_t counter = 900'200;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fps << " fps, " << c.late.count() << " ms late, every "
                                      << c.every.count() << " ms");
    const std::string fifo_path =
        *dir + "/" + ffargs::video_fifo_file_name(platform::process_id(), counter++);
    auto fifo = platform::create_pipe(fifo_path);
    ASSERT_TRUE(fifo) << fifo.error();
    auto taken = std::make_shared<TakenAt>();
    auto desktop = std::make_unique<StampedDesktop>(taken, c.late, c.every);
    platform::CastFrame first;
    ASSERT_TRUE(desktop->next_frame(first, 0, 0ms));
    auto feed = std::make_unique<ScreenCastFeed>(std::move(desktop), std::move(*fifo),
                                                 std::move(first), c.fps, video_pipe_maker());
    const std::string video = (out_dir / ("feed" + std::to_string(counter) + ".mkv")).string();
    const std::string log_path = (out_dir / "ffmpeg.log").string();
    auto ffmpeg = record_feed(*feed, c.fps, video, log_path);
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    std::this_thread::sleep_for(c.length);
    feed.reset();  // FFmpeg sees the end of its input and finishes the file
    ASSERT_EQ(ffmpeg->wait(), 0) << log_tail(log_path);
    expect_on_the_wall_clock(video, log_path, *taken, c.fps, c.at_least, c.sparse);
  }
}

// A desktop whose picture never changes sends no frame after the first: the file must still
// be as long as the recording, the one picture repeated at the frame rate.
TEST(ScreenCastFeed, AStillScreenKeepsItsLength) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const test::TempDir tmp("ekr-feed-");
  class StillDesktop final : public platform::ScreenCast {
   public:
    const std::string& restore_token() const override { return token_; }
    bool next_frame(platform::CastFrame&, uint64_t, std::chrono::milliseconds limit) override {
      std::this_thread::sleep_for(limit);
      return false;
    }
    std::optional<std::string> ended() const override { return std::nullopt; }

   private:
    std::string token_;
  };
  constexpr uint32_t kFps = 30;
  constexpr auto kLength = 2000ms;
  auto fifo = platform::create_pipe(*dir + "/" +
                                    ffargs::video_fifo_file_name(platform::process_id(), 900'250));
  ASSERT_TRUE(fifo) << fifo.error();
  platform::CastFrame first;
  paint(first, 1);
  auto feed = std::make_unique<ScreenCastFeed>(std::make_unique<StillDesktop>(), std::move(*fifo),
                                               std::move(first), kFps, video_pipe_maker());
  const std::string video = (tmp.path() / "still.mkv").string();
  const std::string log_path = (tmp.path() / "still.log").string();
  auto ffmpeg = record_feed(*feed, kFps, video, log_path);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  // The length counts from FFmpeg's first frame, which comes once it has opened the input.
  const auto began = Clock::now();
  while (!video_input_opened(log_path) && Clock::now() - began < 5s)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(kLength);
  feed.reset();
  ASSERT_EQ(ffmpeg->wait(), 0) << log_tail(log_path);
  const double seconds = std::stod("0" + output_of({"ffprobe", "-v", "error", "-show_entries",
                                                    "format=duration", "-of", "csv=p=0", video}));
  EXPECT_GT(seconds, 1.85) << log_tail(log_path);
  EXPECT_LT(seconds, 2.1) << log_tail(log_path);
}

// The layout the desktop negotiated reaches FFmpeg as the matching pixel format through the
// stream's header: each pixel's bytes 1, 2, 3, 4 must come out as the colour they mean (a
// wrong format swaps red and blue, or takes padding for alpha).
TEST(ScreenCastFeed, TheStreamHeaderNamesEachLayoutsPixelFormat) {
  const test::TempDir tmp("ekr-feed-");
  const struct {
    platform::PixelLayout layout;
    const char* name;
    std::string rgba;
  } layouts[] = {{platform::PixelLayout::BGRx, "bgr0", "\x03\x02\x01\xff"},
                 {platform::PixelLayout::BGRA, "bgra", "\x03\x02\x01\x04"},
                 {platform::PixelLayout::RGBx, "rgb0", "\x01\x02\x03\xff"},
                 {platform::PixelLayout::RGBA, "rgba", "\x01\x02\x03\x04"}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string path = (tmp.path() / (std::string(l.name) + ".ivf")).string();
    std::vector<uint8_t> picture;
    for (int i = 0; i < 64 * 32; ++i) picture.insert(picture.end(), {1, 2, 3, 4});
    auto bytes = ivf_file_header(64, 32, l.layout);
    const auto frame = ivf_frame_header(picture.size(), std::chrono::system_clock::now());
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    bytes.insert(bytes.end(), picture.begin(), picture.end());
    {
      auto file = platform::create_truncated(path);
      ASSERT_TRUE(file) << file.error();
      ASSERT_TRUE(platform::write_all(*file, std::string(bytes.begin(), bytes.end())));
    }
    std::vector<std::string> decode = {"ffmpeg", "-v", "error"};
    const auto in = ffargs::screen_cast_video_input(30, path).args;
    decode.insert(decode.end(), in.begin(), in.end());
    decode.insert(decode.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    const std::string out = output_of(decode);
    ASSERT_EQ(out.size(), picture.size());
    EXPECT_EQ(out.substr(0, 4), l.rgba);
  }
}

// One cast for a recording with pauses: each part's FFmpeg reads a FIFO of its own, no
// picture the desktop sent while paused reaches any part, and each part's pictures sit on
// its own reported start as the first part's do.
TEST(ScreenCastFeed, APauseDropsThePicturesAndTheNextPartReadsANewFifo) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  const test::TempDir tmp("ekr-feed-");
  constexpr uint32_t kFps = 30;
  auto fifo = platform::create_pipe(*dir + "/" +
                                    ffargs::video_fifo_file_name(platform::process_id(), 900'300));
  ASSERT_TRUE(fifo) << fifo.error();
  auto taken = std::make_shared<TakenAt>();
  auto desktop = std::make_unique<StampedDesktop>(taken);
  platform::CastFrame first;
  ASSERT_TRUE(desktop->next_frame(first, 0, 0ms));
  auto feed = std::make_unique<ScreenCastFeed>(std::move(desktop), std::move(*fifo),
                                               std::move(first), kFps, video_pipe_maker());

  std::vector<std::string> fifos, videos;
  std::vector<
      std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
      pauses;
  for (int part = 0; part < 3; ++part) {
    SCOPED_TRACE(::testing::Message() << "part " << part + 1);
    if (part > 0) {
      ASSERT_TRUE(feed->resume());
      pauses.back().second = std::chrono::system_clock::now();
    }
    fifos.push_back(screen_cast_input(*feed).args.back());
    videos.push_back((tmp.path() / ("part" + std::to_string(part) + ".mkv")).string());
    const std::string log_path = (tmp.path() / ("part" + std::to_string(part) + ".log")).string();
    auto ffmpeg = record_feed(*feed, kFps, videos.back(), log_path);
    ASSERT_TRUE(ffmpeg) << ffmpeg.error();
    std::this_thread::sleep_for(1000ms);
    feed->pause();  // the end of this part's input: FFmpeg finishes its file
    pauses.emplace_back(std::chrono::system_clock::now(), std::chrono::system_clock::time_point{});
    ASSERT_EQ(ffmpeg->wait(), 0) << log_tail(log_path);
    expect_on_the_wall_clock(videos.back(), log_path, *taken, kFps, kFps / 2);
    // The FIFO of a part that ended is gone.
    if (part > 0) {
      EXPECT_FALSE(std::filesystem::exists(fifos[part - 1]));
    }
    std::this_thread::sleep_for(400ms);
  }
  const uint64_t dropped = feed->frames_dropped();
  feed.reset();

  EXPECT_EQ(std::set<std::string>(fifos.begin(), fifos.end()).size(), fifos.size());
  // The desktop changes every 5 ms, so a pause has many pictures to drop.
  EXPECT_GT(dropped, 20u);
  for (const auto& video : videos)
    for (const auto& [serial, t] : pictures_in(video)) {
      std::lock_guard lock(taken->mutex);
      const auto at = taken->at.at(serial);
      for (const auto& [from, to] : pauses)
        EXPECT_FALSE(at > from && (to == std::chrono::system_clock::time_point{} || at < to))
            << video << ": picture " << serial << " of a pause at " << t << " s";
    }
}

// A desktop whose picture changes every 5 ms, at the size `side` says at that moment (a
// window resized, a monitor given another mode).
class ResizingDesktop final : public ChangingDesktop {
 public:
  explicit ResizingDesktop(std::shared_ptr<std::atomic<uint32_t>> side) : side_(std::move(side)) {}

 protected:
  void draw(platform::CastFrame& into, uint64_t serial) override {
    paint(into, serial);
    into.width = into.height = side_->load();
  }

 private:
  std::shared_ptr<std::atomic<uint32_t>> side_;
};

TEST(ScreenCastFeed, ASourceResizedWhilePausedEndsThePictureBeforeTheResume) {
  std::signal(SIGPIPE, SIG_IGN);
  auto dir = platform::private_runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  auto fifo = platform::create_pipe(*dir + "/" +
                                    ffargs::video_fifo_file_name(platform::process_id(), 900'400));
  ASSERT_TRUE(fifo) << fifo.error();
  auto side = std::make_shared<std::atomic<uint32_t>>(kSide);
  auto desktop = std::make_unique<ResizingDesktop>(side);
  platform::CastFrame first;
  ASSERT_TRUE(desktop->next_frame(first, 0, 0ms));
  ScreenCastFeed feed(std::move(desktop), std::move(*fifo), std::move(first), 30,
                      video_pipe_maker());
  feed.pause();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(feed.ended(), std::nullopt);  // the same size: the pause goes on
  side->store(kSide / 2);
  const auto deadline = Clock::now() + 2s;
  while (!feed.ended() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::string why = "Udostępnianie ekranu zakończone (zmienił się rozmiar obrazu)";
  EXPECT_EQ(feed.ended(), why);
  const auto resumed = feed.resume();
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), why);
}

}  // namespace
}  // namespace ekr
