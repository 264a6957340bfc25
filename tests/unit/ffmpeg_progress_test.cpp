// Reading FFmpeg's statistics lines and input descriptions out of its standard-error log.
#include <gtest/gtest.h>

#include "recording/catch_up.hpp"
#include "recording/ffmpeg_log.hpp"

namespace {

using ekr::input_start_seconds;
using ekr::last_progress;

// Table test of last_progress: each row pairs a log with the statistics expected from it, or with
// nullopt when the log holds no statistics line.
TEST(FfmpegProgressTest, TheNewestCompleteLineIsRead) {
  const std::string header =
      "Output #0, mp4, to 'out.mp4':\n  Stream #0:0: Video: h264\nPress [q] to stop, [?] for "
      "help\n";
  // Statistics lines end in a carriage return, not a newline, because FFmpeg redraws them in
  // place; only this one carries dup and drop counts.
  const std::string line1 =
      "frame=   72 fps= 66 q=24.0 size=       0kB time=00:00:00.74 bitrate=   0.5kbits/s "
      "dup=38 drop=36 speed=0.68x    \r";
  const std::string line2 =
      "frame=  132 fps= 42 q=24.0 size=       0kB time=00:00:02.76 bitrate=   0.1kbits/s "
      "speed=0.888x    \r";
  struct Case {
    const char* name;
    std::string log;
    struct Want {
      uint64_t frames;
      double written_s;
      // These defaults let a row give just frames and seconds and still demand zero repeats: {132,
      // 2.76} fails if line1's 38 and 36 leak into the result.
      uint64_t dup = 0, drop = 0;
    };
    std::optional<Want> want;
  };
  // A line cut off in or before its time yields the whole previous one, so frame 150 is never
  // paired with 0.74 s. N/A and negative times count as 0.0 written. In the hours row, 01:02:03.45
  // is 3600 + 120 + 3.45 = 3723.45.
  const Case cases[] = {
      {"two lines: the last", header + line1 + line2, {{132, 2.76}}},
      {"the last cut off in its time",
       header + line1 + "frame=  150 fps= 40 q=24.0 time=00:00:0",
       {{72, 0.74, 38, 36}}},
      {"the last cut off before its time",
       header + line1 + "frame=  150 fps= 40 q=2",
       {{72, 0.74, 38, 36}}},
      // Counts of a line are its own: the earlier line's repeats are not the latest's.
      {"repeats only on an earlier line", header + line1 + line2, {{132, 2.76, 0, 0}}},
      {"nothing written yet",
       header + "frame=   12 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A speed=N/A    \r",
       {{12, 0.0}}},
      {"a negative start",
       header + "frame=    3 fps=0.0 q=0.0 size=0kB time=-00:00:00.02 \r",
       {{3, 0.0}}},
      {"hours",
       header + "frame=111690 fps= 30 q=24.0 size= 1kB time=01:02:03.45 bitrate=1\r",
       {{111690, 3723.45}}},
      // An audio-only line has no frame count; a count from an earlier line is not its own.
      {"time without frames on its line",
       header + line1 + "\nsize=      12kB time=00:00:09.00\r",
       {{72, 0.74, 38, 36}}},
      {"no statistics", header, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = last_progress(c.log);
    // A mismatch must end the test here, since the checks below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->frames, c.want->frames);
    EXPECT_NEAR(got->written_s, c.want->written_s, 1e-9);
    EXPECT_EQ(got->dup, c.want->dup);
    EXPECT_EQ(got->drop, c.want->drop);
  }
}

TEST(FfmpegLogTest, AnInputsStartIsReadFromItsOwnBlockOnlyWhenComplete) {
  // The first line mentions "Stream #0:" ahead of the "Input #0" block, so a bare search for the
  // number would land too early.
  const std::string grab =
      "[x11grab @ 0x5650] Stream #0: not enough frames to estimate rate; consider increasing "
      "probesize\n"
      "Input #0, x11grab, from ':229':\n"
      "  Duration: N/A, start: 1797251822.702157, bitrate: 1990656 kb/s\n"
      "  Stream #0:0: Video: rawvideo (BGR[0] / 0x524742), bgr0, 1920x1080, 30 fps\n";
  const std::string pipe =
      "Input #1, s16le, from '/run/ekr/ekranolog_audio_1_0':\n"
      "  Duration: N/A, start: 0.000000, bitrate: 1536 kb/s\n"
      "  Stream #1:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n";
  struct Case {
    const char* what;
    std::string log;
    int index;
    std::optional<double> expected;
  };
  // The cut-off row's 17972 would parse as a number, yet must give nullopt because nothing follows
  // to show it ended. In the last row, input 0 must not borrow the 0.000000 from input 1's block.
  const Case cases[] = {
      {"the grabber's wall-clock start", grab + pipe, 0, 1797251822.702157},
      {"a pipe starts at zero", grab + pipe, 1, 0.0},
      {"not opened yet", grab, 1, std::nullopt},
      {"nothing yet", "ffmpeg version 5.1.6\n", 0, std::nullopt},
      {"cut off mid-number", "Input #0, x11grab, from ':1':\n  Duration: N/A, start: 17972", 0,
       std::nullopt},
      {"no start in its own block",
       "Input #0, lavfi, from 'x':\n  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video\n" + pipe,
       0, std::nullopt},
  };
  // Optionals are compared exactly, with no tolerance, so an empty result differs from a start of
  // 0.0.
  for (const auto& c : cases) EXPECT_EQ(input_start_seconds(c.log, c.index), c.expected) << c.what;
}

}  // namespace
