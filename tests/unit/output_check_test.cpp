#include "recording/output_check.hpp"

#include <gtest/gtest.h>

namespace {

TEST(OutputCheck, WriteFailuresInFfmpegLogs) {
  const std::string out = "/media/usb/ekranolog_2026-12-13_10-00-00.mp4";
  const std::string odd = "/home/a/No space left on device/x.mkv";
  struct Case {
    std::string log, path;
    bool failed;
  } cases[] = {
      // A healthy recording: statistics, then the summary.
      {"Output #0, mp4, to '" + out +
           "':\nframe=  60 fps= 30 q=24.0 size=     256kB time=00:00:02.00\r"
           "video:440kB audio:0kB muxing overhead: 0.5%\n",
       out, false},
      {"av_interleaved_write_frame(): No space left on device\n", out, true},
      // Matroska buffers its writes: the full disk shows only at the trailer.
      {"frame=  60\rError writing trailer of " + out + ": No space left on device\n", out, true},
      {"[mp4 @ 0x1] Error writing trailer: Input/output error\n", out, true},
      {"av_interleaved_write_frame(): File too large\n", out, true},  // FAT32's 4 GB limit
      {"Error muxing a packet\n", out, true},
      {"av_interleaved_write_frame(): Disk quota exceeded\n", out, true},
      {"", out, false},
      // A live stream that tee dropped tells nothing about the file, even in words that would.
      {"[tee @ 0x1] Slave muxer #1 failed: Input/output error, continuing with 1/2 slaves.\n", out,
       false},
      {"[tee @ 0x1] Slave muxer #1 failed: Input/output error, continuing with 1/2 slaves.\n"
       "av_interleaved_write_frame(): No space left on device\n",
       out, true},
      // Words in the output path itself are not a failure.
      {"Output #0, matroska, to '" + odd + "':\n", odd, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ekr::log_shows_write_failure(c.log, c.path), c.failed) << c.log;
}

}  // namespace

namespace {

TEST(OutputCheck, SpaceEstimate) {
  using ekr::SourceSize;
  auto cfg = [](const char* quality, const char* resolution, uint32_t fps, bool audio) {
    ekr::RecordConfig c;
    c.quality = quality;
    c.resolution = resolution;
    c.fps = fps;
    c.audioMic = audio;
    return c;
  };
  struct Case {
    ekr::RecordConfig cfg;
    std::vector<SourceSize> sources;
    uint64_t bytes_per_second;
  } cases[] = {
      // 1920 x 1080 x 30 frames x 0.1 bit / 8
      {cfg("high", "native", 30, false), {{1920, 1080}}, 777'600 + 1},
      {cfg("medium", "native", 60, false), {{1920, 1080}}, 777'600 + 1},
      // scaled to 1280 wide: 1280 x 720 x 15 x 0.025 / 8
      {cfg("low", "720p", 15, false), {{2560, 1440}}, 43'200 + 1},
      // one file per monitor, each with its sound: 2 x 192 kbit/s
      {cfg("high", "native", 30, true), {{1920, 1080}, {1920, 1080}}, 2 * 777'600 + 48'000 + 1},
      // an unknown quality records as "high"
      {cfg("x", "native", 30, false), {{1920, 1080}}, 777'600 + 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ekr::estimated_bytes_per_second(c.cfg, c.sources), c.bytes_per_second)
        << c.cfg.quality << " " << c.cfg.resolution << " " << c.cfg.fps;
}

TEST(OutputCheck, FolderOfAPath) {
  struct Case {
    std::string path, folder;
  } cases[] = {
      {"/home/a/Videos/x.mp4", "/home/a/Videos"},
      {"C:\\Users\\a\\Videos\\x.mp4", "C:\\Users\\a\\Videos"},
      {"/x.mp4", "/"},
      {"x.mp4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ekr::folder_of(c.path), c.folder) << c.path;
}

}  // namespace
