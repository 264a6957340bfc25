#include "recording/encoder_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "recording/ffmpeg_args.hpp"
#include "support/test_env.hpp"

namespace ekr {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A stand-in executable file whose identity the check follows; the checker itself is
// scripted, so nothing is run.
class EncoderCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg_ = (dir_.path() / "ffmpeg").string();
    write_file(ffmpeg_, "first build");
  }

  OpenChecker scripted(std::map<std::string, bool> answer,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return [this, answer, delay](const std::string& ffmpeg, const std::vector<std::string>& names,
                                 const ffargs::FfmpegFeatures&) {
      ++calls_;
      EXPECT_EQ(ffmpeg, ffmpeg_);
      EXPECT_EQ(names, hardware_encoders());
      std::this_thread::sleep_for(delay);
      return answer;
    };
  }

  // FFmpeg's "-version" output as the scripted executable prints it.
  VersionReader version_of(const std::string& output) {
    return [this, output](const std::string& ffmpeg) -> std::optional<std::string> {
      ++version_calls_;
      EXPECT_EQ(ffmpeg, ffmpeg_);
      return output;
    };
  }

  test::TempDir dir_{"ekr-enc-"};
  std::string ffmpeg_;
  std::atomic<int> calls_{0};
  std::atomic<int> version_calls_{0};
};

constexpr const char* kSnapshot41 =
    "ffmpeg version N-92722-gf22fcd4483 Copyright (c) 2000-2018 the FFmpeg developers\n"
    "libavcodec     58. 42.102 / 58. 42.102\nlibavfilter     7. 46.101 /  7. 46.101\n";

TEST_F(EncoderCheckTest, NothingIsCheckedOrSkippedUntilStarted) {
  EncoderCheck check(scripted({{"h264_nvenc", false}}), version_of(kSnapshot41));
  EXPECT_TRUE(check.unavailable(ffmpeg_).empty());
  EXPECT_EQ(calls_, 0);
  // The version is still read for the arguments, once for this executable.
  EXPECT_FALSE(check.features(ffmpeg_).ddagrab);
  EXPECT_FALSE(check.features(ffmpeg_).nvenc_numbered_presets);
  EXPECT_EQ(version_calls_, 1);
  write_file(ffmpeg_, "an upgraded build");
  (void)check.features(ffmpeg_);
  EXPECT_EQ(version_calls_, 2);
}

TEST_F(EncoderCheckTest, OpensEncodersWithTheOptionsOfTheFfmpegFoundAndKeepsItsVersion) {
  // The open checks hold on until the version has been asked for (or 10 s pass): a start
  // with a single candidate gets its arguments without waiting for them.
  std::promise<void> in_check;
  std::atomic<bool> answered{false}, answered_during_check{false};
  std::optional<ffargs::FfmpegFeatures> seen;
  EncoderCheck check(
      [&](const std::string&, const std::vector<std::string>&,
          const ffargs::FfmpegFeatures& features) {
        seen = features;
        in_check.set_value();
        for (int i = 0; i < 1000 && !answered; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answered_during_check = answered.load();
        return std::map<std::string, bool>{{"h264_nvenc", true}};
      },
      version_of(kSnapshot41));
  check.start_background(ffmpeg_);
  in_check.get_future().wait();
  EXPECT_EQ(check.features(ffmpeg_), (ffargs::FfmpegFeatures{false, false}));
  answered = true;
  EXPECT_TRUE(check.unavailable(ffmpeg_).empty());
  EXPECT_TRUE(answered_during_check);
  // The open checks used the same options.
  EXPECT_EQ(seen, (ffargs::FfmpegFeatures{false, false}));
  EXPECT_EQ(version_calls_, 1);
}

TEST_F(EncoderCheckTest, SkipsWhatFailedAndChecksAgainOnlyWhenFfmpegChanges) {
  // A name the check could not decide (no answer) is still tried.
  EncoderCheck check(scripted({{"h264_nvenc", false}, {"h264_amf", false}, {"h264_qsv", true}},
                              std::chrono::milliseconds(200)),
                     version_of(""));
  check.start_background(ffmpeg_);
  // Asked while the background check runs: waits for it instead of checking twice.
  const std::set<std::string> want = {"h264_amf", "h264_nvenc"};
  EXPECT_EQ(check.unavailable(ffmpeg_), want);
  EXPECT_EQ(check.unavailable(ffmpeg_), want);
  EXPECT_EQ(calls_, 1);

  write_file(ffmpeg_, "an upgraded build");
  EXPECT_EQ(check.unavailable(ffmpeg_), want);
  EXPECT_EQ(calls_, 2);

  // Another executable, or none where it was: nothing is skipped.
  fs::remove(ffmpeg_);
  EXPECT_TRUE(check.unavailable(ffmpeg_).empty());
  EXPECT_EQ(calls_, 2);
}

TEST(EncoderCheck, CoversEveryHardwareCandidateAndOpensItAsARecordingWould) {
  RecordConfig c;
  for (const char* codec : {"h264", "h265"}) {
    c.codec = codec;
    const auto candidates = ffargs::encoder_candidates(c);
    for (std::size_t k = 0; k + 1 < candidates.size(); ++k) {
      SCOPED_TRACE(candidates[k]);
      const auto& hw = hardware_encoders();
      EXPECT_NE(std::find(hw.begin(), hw.end(), candidates[k]), hw.end());
    }
  }
  EXPECT_EQ(encoder_open_check_args("h264_nvenc"),
            words("-hide_banner -nostdin -loglevel error -f lavfi -i "
                  "color=c=black:s=1280x720:r=30 -frames:v 1 -c:v h264_nvenc -preset p6 -rc vbr "
                  "-cq 18 -b:v 0 -pix_fmt yuv420p -f null -"));
  // An NVIDIA card behind an FFmpeg before 4.3 opens with the older preset name.
  EXPECT_EQ(encoder_open_check_args("h264_nvenc", {false, false}),
            words("-hide_banner -nostdin -loglevel error -f lavfi -i "
                  "color=c=black:s=1280x720:r=30 -frames:v 1 -c:v h264_nvenc -preset slow -rc "
                  "vbr -cq 18 -b:v 0 -pix_fmt yuv420p -f null -"));
}

}  // namespace
}  // namespace ekr
