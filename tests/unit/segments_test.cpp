// The parts of a paused recording: the manifest read back after a crash, and how FFmpeg is
// told to join them.
#include "recording/segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/files.hpp"
#include "platform/session.hpp"
#include "support/test_env.hpp"

namespace {

using ekr::SegmentManifest;

bool has_pair(const std::vector<std::string>& args, const std::string& key,
              const std::string& value) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == key && args[i + 1] == value) return true;
  return false;
}

TEST(SegmentsTest, ManifestComesBackAsWrittenAndRefusesWhatIsNotOurs) {
  SegmentManifest m;
  m.target = "/home/u/Wideo/ekranolog_2027-01-02_10-00-00.mp4";
  m.container = "mp4";
  m.audio_codec = "aac";
  m.audio_bitrate = "128k";
  m.encoder = "libx264";
  m.args = {"-f", "x11grab", "-i", ":0"};
  m.segments = {{"part_001.mkv", 4.25}, {"part_002.mkv", std::nullopt}};
  m.program_pid = 42;
  m.ffmpeg_pid = 43;
  const auto back = ekr::manifest_from_json(ekr::manifest_to_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->target, m.target);
  EXPECT_EQ(back->container, "mp4");
  EXPECT_EQ(back->audio_codec, "aac");
  EXPECT_EQ(back->args, m.args);
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[0].file, "part_001.mkv");
  EXPECT_EQ(back->segments[0].until, 4.25);
  EXPECT_FALSE(back->segments[1].until);
  EXPECT_EQ(back->ffmpeg_pid, 43);

  // A manifest is read back from a folder anyone could have written into: a part's name
  // goes into FFmpeg's list of files and must not reach outside the folder.
  const char* refused[] = {
      "",
      "{not json",
      R"({"container":"mp4","segments":[]})",
      R"({"target":"","container":"mp4","segments":[]})",
      R"({"target":"/x.mp4","container":"mp4","segments":[{"file":"../../etc/passwd"}]})",
      R"({"target":"/x.mp4","container":"mp4","segments":[{"file":"/etc/passwd"}]})",
      R"({"target":"/x.mp4","container":"mp4","segments":[{"file":"a'\nfile '/etc/passwd"}]})",
      R"({"target":"/x.mp4","container":"mp4","segments":[{"file":".hidden"}]})",
      R"({"target":"/x.mp4","container":"mp4","segments":["part_001.mkv"]})",
  };
  for (const char* text : refused) EXPECT_FALSE(ekr::manifest_from_json(text)) << text;
}

TEST(SegmentsTest, JoinCopiesThePictureAndEncodesTheSoundOnlyAcrossJoins) {
  struct Case {
    const char* name;
    const char* container;
    const char* audio_codec;
    std::size_t parts;
    bool sound_encoded, sound_copied, faststart;
    const char* format;
  };
  const Case cases[] = {
      {"one MP4 part with sound", "mp4", "aac", 1, false, true, true, "mp4"},
      {"three MP4 parts with sound", "mp4", "aac", 3, true, false, true, "mp4"},
      {"WebM parts: Opus again", "webm", "libopus", 2, true, false, false, "webm"},
      {"MKV without sound", "mkv", "", 4, false, false, false, "matroska"},
  };
  for (const auto& c : cases) {
    SegmentManifest m;
    m.target = "/out/x";
    m.container = c.container;
    m.audio_codec = c.audio_codec;
    m.audio_bitrate = "192k";
    const auto a = ekr::join_args(m, "/out/x.parts/parts.txt", c.parts, "/out/x.parts/joined");
    EXPECT_TRUE(has_pair(a, "-c:v", "copy")) << c.name;
    EXPECT_TRUE(has_pair(a, "-f", "concat")) << c.name;
    EXPECT_TRUE(has_pair(a, "-i", "/out/x.parts/parts.txt")) << c.name;
    EXPECT_EQ(has_pair(a, "-c:a", c.audio_codec), c.sound_encoded) << c.name;
    EXPECT_EQ(c.sound_encoded && has_pair(a, "-b:a", "192k"), c.sound_encoded) << c.name;
    EXPECT_EQ(has_pair(a, "-c:a", "copy"), c.sound_copied) << c.name;
    EXPECT_EQ(has_pair(a, "-movflags", "+faststart"), c.faststart) << c.name;
    EXPECT_TRUE(has_pair(a, "-f", c.format)) << c.name;
    EXPECT_EQ(a.back(), "/out/x.parts/joined") << c.name;
  }
}

TEST(SegmentsTest, LengthsAreReadFromFfmpegsReports) {
  EXPECT_EQ(ekr::reported_duration("Input #0, matroska,webm, from 'a.mkv':\n  Duration: "
                                   "00:01:02.50, start: 0.000000, bitrate: 90 kb/s\n"),
            62.5);
  EXPECT_EQ(ekr::reported_duration("  Duration: 01:00:00.00, start"), 3600.0);
  // A part cut off by a crash states none: its packets are read through instead.
  EXPECT_FALSE(ekr::reported_duration("  Duration: N/A, start: 0.000000, bitrate: N/A\n"));
  EXPECT_FALSE(ekr::reported_duration("no input at all"));
  EXPECT_EQ(ekr::last_progress_time("out_time_us=1000000\nprogress=continue\n"
                                    "out_time_us=2500000\nprogress=end\n"),
            2.5);
  EXPECT_FALSE(ekr::last_progress_time("out_time_us=N/A\nprogress=end\n"));
}

// What the next start leaves alone: a recording this program runs, one another running
// program records, and a note whose folder is gone (forgotten, not reported). No FFmpeg is
// needed for any of them.
TEST(SegmentsTest, RecoveryLeavesRunningRecordingsAlone) {
  ekr::test::TempDir tmp;
  const std::string logs = tmp.str() + "/data/logs";
  const std::string out = tmp.str() + "/out";
  ASSERT_TRUE(ekr::platform::create_dirs(out));
  ekr::RecordConfig cfg;
  cfg.format = "mkv";

  auto ours = ekr::open_segmented_output(out + "/ours.mkv", cfg, logs);
  ASSERT_TRUE(ours) << ours.error();
  auto theirs = ekr::open_segmented_output(out + "/theirs.mkv", cfg, logs);
  ASSERT_TRUE(theirs) << theirs.error();
  // Written by another program that still runs: the first process stands in where it can
  // be seen (not on Windows).
  const std::string registry = ekr::registry_folder(logs);
  const std::string note = registry + "/1-1-1.txt";
  const bool other = ekr::platform::process_running(1);
  if (other) {
    std::filesystem::rename(theirs->registry_entry, note);
    theirs->manifest.program_pid = 1;
    ASSERT_TRUE(ekr::write_manifest(theirs->folder, theirs->manifest));
  } else {
    ekr::abandon_segmented_output(*theirs);
  }
  const std::string gone = registry + "/2-2-2.txt";
  ASSERT_TRUE(ekr::platform::write_file_atomically(gone, out + "/gone.mkv.parts"));

  const auto report =
      ekr::recover_unfinished("/nonexistent/ffmpeg", logs, std::chrono::milliseconds(0));
  EXPECT_TRUE(report.finished.empty());
  EXPECT_EQ(ekr::recovery_message(report), "");
  EXPECT_TRUE(ekr::platform::path_exists(ours->folder));
  EXPECT_TRUE(ekr::platform::path_exists(ours->registry_entry));
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(ekr::platform::path_exists(note), other);
  EXPECT_FALSE(ekr::platform::path_exists(gone));
}

}  // namespace
