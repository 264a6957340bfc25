#include "text/text.hpp"

#include <gtest/gtest.h>

#include "recording/ffmpeg_log.hpp"

namespace {

using namespace ekr::text;

TEST(Text, LossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ffmpeg version 5.1", "ffmpeg version 5.1"},
      {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", "za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"},
      {"a\xFFz", "a" + r + "z"},
      {"a\xC5", "a" + r},           // truncated at the end
      {"\xE2\x82z", r + "z"},       // truncated three-byte sequence
      {"\xED\xA0\x80", r + r + r},  // surrogate half is not UTF-8
      {"\xC0\xAF", r + r},          // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, LinesAndTails) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string tail;
  } cases[] = {
      {"", 3, ""},
      {"one", 3, "one"},
      {"a\r\nb\r\n", 3, "a\nb"},
      {"a\nb\nc\nd\n", 3, "b\nc\nd"},
      {"a\nb\nc\nd", 3, "b\nc\nd"},
      {"a\n\n\nb\n", 3, "\n\nb"},  // empty lines count
      {"x\ry\n", 3, "x\ry"},       // only a CR right before LF goes
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.in, c.n), c.tail) << c.in;
  EXPECT_EQ(split_lines("a\n").size(), 1u);
}

TEST(Text, LogTailEndsLinesAtBareCarriageReturns) {
  // FFmpeg's statistics lines end with "\r"; after a crash the log ends with them.
  const std::string stats = "frame=  1 fps=0.0\rframe=  2 fps=1.0\rframe=  3 fps=2.0\r";
  struct Case {
    std::string in, tail;
  } cases[] = {
      {"Output #0\n" + stats, "frame=  1 fps=0.0\nframe=  2 fps=1.0\nframe=  3 fps=2.0"},
      {stats + "\nerror writing\n", "frame=  2 fps=1.0\nframe=  3 fps=2.0\nerror writing"},
      {"a\r\nb\r\nc\r\nd\r\n", "b\nc\nd"},
      {"x\ry", "x\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(ekr::log_lines_tail(c.in), c.tail) << c.in;
}

}  // namespace
