/*
 * Checks how the JSON text of a recording configuration becomes a RecordConfig or an error
 * message. The texts are built from one string of required keys, which with() wraps in braces and
 * can extend, so a case spells out just what it changes. Accepted texts are judged by the fields
 * they fill, refused ones by the start of their message and by the position it must carry.
 */
#include "recording/record_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ekr::parse_record_config;

// Kept without braces so that more keys can follow, and so that the fps test can edit the text
// before wrapping it.
const std::string kRequired =
    R"("source":"screen","monitor":"all","format":"mp4","quality":"high","fps":30,)"
    R"("audioSystem":false,"audioMic":false,"outputDir":"","lanPush":false,"lanTarget":"")";

// The extra text must bring its own leading comma, since the required keys end without one.
std::string with(const std::string& extra) { return "{" + kRequired + extra + "}"; }

TEST(RecordConfig, RequiredKeysAloneGiveDefaults) {
  auto c = parse_record_config(with(""));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->source, "screen");
  EXPECT_EQ(c->fps, 30u);
  EXPECT_EQ(c->codec, "");
  EXPECT_EQ(c->resolution, "");
  EXPECT_EQ(c->audioDevice, "");
  EXPECT_EQ(c->micDevice, "");
  EXPECT_EQ(c->windowTitle, "");
  EXPECT_FALSE(c->perScreen);
  EXPECT_EQ(c->regionX, 0);
  EXPECT_EQ(c->monitorW, 0u);
  EXPECT_EQ(c->lanPort, 9800u);
}

TEST(RecordConfig, AcceptedValues) {
  struct Case {
    std::string extra;
    bool (*check)(const ekr::RecordConfig&);
  };
  // -2147483648 and 4294967295 are the last values that fit their fields; one step further is
  // refused in RefusedTexts. Unknown keys are skipped with whatever they nest. Key names are
  // case-sensitive: `Source` holding 5 counts as unknown, so it is neither a duplicate nor a wrong
  // type.
  const Case cases[] = {
      {R"(,"regionX":-1)", [](const ekr::RecordConfig& c) { return c.regionX == -1; }},
      {R"(,"monitorX":-2147483648)",
       [](const ekr::RecordConfig& c) { return c.monitorX == INT32_MIN; }},
      {R"(,"monitorW":4294967295)",
       [](const ekr::RecordConfig& c) { return c.monitorW == UINT32_MAX; }},
      {R"(,"extra":[1,{"a":[null]}],"other":{"x":null})",
       [](const ekr::RecordConfig& c) { return c.source == "screen"; }},
      {R"(,"lanPort":1234)", [](const ekr::RecordConfig& c) { return c.lanPort == 1234; }},
      {R"(,"Source":5)", [](const ekr::RecordConfig& c) { return c.source == "screen"; }},
      {R"(,"windowTitle":"Bez tytułu — Notatnik","perScreen":true)",
       [](const ekr::RecordConfig& c) {
         return c.windowTitle == "Bez tytułu — Notatnik" && c.perScreen;
       }},
  };
  for (const auto& tc : cases) {
    // White space after the closing brace is accepted; other trailing text is a parse error.
    auto c = parse_record_config(with(tc.extra) + " \n\t");
    ASSERT_TRUE(c) << tc.extra << ": " << c.error();
    EXPECT_TRUE(tc.check(*c)) << tc.extra;
  }
}

TEST(RecordConfig, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message_start;  // the error must begin with this
  };
  const Case cases[] = {
      {"{}", "missing field `source`"},
      {R"({"source":"screen"})", "missing field `monitor`"},
      // The first missing key in declaration order is named, not in text order.
      {R"({"lanTarget":"","source":"x","monitor":"all","format":"mp4"})",
       "missing field `quality`"},
      {with(R"(,"monitor":"0")"), "duplicate field `monitor`"},
      {with(R"(,"regionW":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"(,"monitorW":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"(,"regionX":2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {with(R"(,"regionY":-2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
      {with(R"(,"codec":null)"), "invalid type: null, expected a string"},
      {with(R"(,"perScreen":"true")"), "invalid type: string \"true\", expected a boolean"},
      {with(R"(,"perScreen":1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"(,"codec":["h264"])"), "invalid type: sequence, expected a string"},
      {with(R"(,"codec":{})"), "invalid type: map, expected a string"},
      {R"([1,2])", "invalid type: sequence, expected struct RecordConfig"},
      {R"("text")", "invalid type: a string, expected struct RecordConfig"},
      {"", "parse error"},
      {with("") + "x", "parse error"},
      {with("") + "{}", "parse error"},
      {"{\"source\":\"a\"", "parse error"},
  };
  for (const auto& tc : cases) {
    auto c = parse_record_config(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_TRUE(c.error().starts_with(tc.message_start)) << tc.text << " -> " << c.error();
    EXPECT_NE(c.error().find("line"), std::string::npos) << "no position: " << c.error();
  }
}

TEST(RecordConfig, FpsMustBeABareInteger) {
  for (const char* fps : {"30.0", "\"30\"", "3e1", "true", "null"}) {
    std::string text = kRequired;
    // The 8 characters replaced are `"fps":30`. With 3e1 the text becomes `"fps":3e1`, equal to 30
    // in value but refused for its form.
    text.replace(text.find("\"fps\":30"), 8, std::string("\"fps\":") + fps);
    EXPECT_FALSE(parse_record_config("{" + text + "}")) << fps;
  }
}

TEST(RecordConfig, ErrorPositionPointsAtTheFault) {
  auto c = parse_record_config("{\n  \"source\": 7\n}");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("line 2"), std::string::npos) << c.error();
}

}  // namespace
