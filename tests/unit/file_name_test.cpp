/*
 * Turns file name patterns into relative paths and whole output plans and compares the results
 * with fixed texts. values() supplies one moment and one recording setup, expand_file_pattern()
 * fills in and cleans the pattern, and joined() puts folders and stem together again so that a
 * table row can state its result as one string. The plan test passes the same moment to
 * plan_output(), with a set of strings in place of the disk, so no file has to exist.
 */
#include "recording/file_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/files.hpp"
#include "recording/controller.hpp"
#include "text/text.hpp"

namespace {

using namespace ekr;

NameValues values(std::string monitor = "DP-1") {
  NameValues v;
  // std::tm counts years from 1900 and months from 0, so 125 and 2 are March 2025. Day, minute and
  // second have one digit each, which lets the expected "2025-03-01_14-05-09" show the zero
  // padding.
  v.time.tm_year = 2025 - 1900;
  v.time.tm_mon = 2;
  v.time.tm_mday = 1;
  v.time.tm_hour = 14;
  v.time.tm_min = 5;
  v.time.tm_sec = 9;
  v.codec = "h264";
  v.fps = 30;
  v.source = "screen";
  v.monitor = std::move(monitor);
  return v;
}

std::string joined(const RelativeName& n) {
  std::string s;
  for (const auto& f : n.folders) s += f + "/";
  return s + n.stem;
}

TEST(FilePattern, Table) {
  const std::string zet = "\xC5\xBC";  // ż, two bytes
  std::string many_z;
  // 150 letters of two bytes are 300 bytes. The row that takes 199 of them ends in half a letter,
  // so 99 whole letters, 198 bytes, are what may remain. The row cut at kMaxNameBytes holds only
  // while that cap is even: an odd one would split a letter in the expected text too.
  for (int i = 0; i < 150; ++i) many_z += zet;
  struct Case {
    std::string pattern;
    std::string want;
    std::string monitor = "DP-1";
  } cases[] = {
      {"ekranolog_{date}_{time}", "ekranolog_2025-03-01_14-05-09"},
      {"", "ekranolog_2025-03-01_14-05-09"},
      {"{codec}_{fps}fps_{source}_{monitor}", "h264_30fps_screen_DP-1"},
      // Anything else stays as typed, braces included.
      {"{Date}_{foo}_{date", "{Date}_{foo}_{date"},
      {"a<b>c:d\"e\\f|g?h*i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\x01\x7f"
       "c1\xC2\x85",
       "tab_here__c1_"},
      {"nagranie. . ", "nagranie"},
      // Windows' device names, in any case and with any extension.
      {"CON", "_CON"},
      {"nul.x", "_nul.x"},
      {"com1", "_com1"},
      {"Lpt9 ", "_Lpt9"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"aux/x", "_aux/x"},
      // Sub-folders, but never out of the output folder nor from its root.
      {"{date}/{time}", "2025-03-01/14-05-09"},
      {"../../etc/passwd", "etc/passwd"},
      {"/etc/x", "etc/x"},
      {"a/./b//c", "a/b/c"},
      {"C:\\Windows\\x", "C__Windows_x"},
      {"\\\\server\\share\\x", "__server_share_x"},
      {"..", "ekranolog_2025-03-01_14-05-09"},
      {"//// / . ..", "ekranolog_2025-03-01_14-05-09"},
      // A value is a single name: its "/" makes no folder, its "\\" is cleaned.
      {"{monitor}", "a_b_c", "a/b\\c"},
      {"{monitor}", "_NUL", "NUL"},
      {std::string(10000, 'a'), std::string(kMaxNameBytes, 'a')},
      // Cut at a character, never inside one.
      {many_z, many_z.substr(0, kMaxNameBytes)},
      {many_z.substr(0, 199) + "x", many_z.substr(0, 198)},
      {"\xff"
       "x",
       "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    const auto got = joined(expand_file_pattern(c.pattern, values(c.monitor)));
    EXPECT_EQ(got, c.want) << "pattern: " << c.pattern.substr(0, 60);
    EXPECT_TRUE(text::is_valid_utf8(got)) << c.pattern.substr(0, 60);
  }
}

TEST(FilePattern, DeepFoldersStopAtTheLengthCapAndKeepTheName) {
  std::string pattern;
  for (int i = 0; i < 5000; ++i) pattern += "ab/";
  pattern += "{time}";
  const auto n = expand_file_pattern(pattern, values());
  EXPECT_EQ(n.stem, "14-05-09");
  EXPECT_LE(joined(n).size(), kMaxRelativeBytes);
  // 5000 folders of 3 bytes ask for 15000 bytes before the name. Whatever the cap drops, more than
  // ten folders have to survive, each a whole "ab", so a cut falls between folders and not inside
  // one.
  EXPECT_GT(n.folders.size(), 10u);
  for (const auto& f : n.folders) EXPECT_EQ(f, "ab");
}

// The expected paths are written with "/"; the plan joins with the platform's separator.
std::string native(std::string p) {
  const char sep = platform::path_separator()[0];
  for (char& c : p)
    if (c == '/') c = sep;
  return p;
}

TEST(FilePattern, PlanKeepsTheExtensionSubFoldersAndFreeNames) {
  RecordConfig cfg;
  cfg.outputDir = native("/v");
  cfg.codec = "vp9";
  cfg.fps = 60;
  cfg.source = "screen";
  cfg.monitor = "1";
  cfg.format = "webm";
  const std::vector<sources::MonitorInfo> monitors = {{0, "HDMI-1", 1920, 1080, 0, 0, 1.0, true},
                                                      {1, "DP-2", 1280, 1024, 1920, 0, 1.0, false}};
  const std::tm now = values().time;
  std::set<std::string> taken;
  auto is_taken = [&](const std::string& p) { return taken.contains(p); };
  struct Case {
    std::string pattern;
    // 0 plans a single file. With 2, a number has to be free for both monitors' files: x_mon2.webm
    // is taken, so the pair moves on to x_2 although x_mon1.webm is free. The name is then the
    // first file's, while the path leaves the monitor part out.
    std::size_t per_monitor;
    std::set<std::string> taken;
    std::string dir, path, name;
  } cases[] = {
      {"{codec}/{monitor}_{fps}", 0, {}, "/v/vp9", "/v/vp9/DP-2_60.webm", "vp9/DP-2_60.webm"},
      {"{codec}/{monitor}_{fps}",
       0,
       {"/v/vp9/DP-2_60.webm"},
       "/v/vp9",
       "/v/vp9/DP-2_60_2.webm",
       "vp9/DP-2_60_2.webm"},
      {"x", 2, {"/v/x_mon2.webm"}, "/v", "/v/x_2.webm", "x_2_mon1.webm"},
      {std::string(10000, 'n'),
       0,
       {},
       "/v",
       "/v/" + std::string(kMaxNameBytes, 'n') + ".webm",
       std::string(kMaxNameBytes, 'n') + ".webm"},
  };
  for (const auto& c : cases) {
    cfg.filenamePattern = c.pattern;
    // Emptied and refilled in place, because is_taken refers to this very set.
    taken.clear();
    for (const auto& t : c.taken) taken.insert(native(t));
    const auto plan = plan_output(cfg, monitors, now, c.per_monitor, is_taken);
    EXPECT_EQ(plan.folder, native("/v"));
    EXPECT_EQ(plan.dir, native(c.dir)) << c.pattern.substr(0, 40);
    EXPECT_EQ(plan.path, native(c.path)) << c.pattern.substr(0, 40);
    EXPECT_EQ(plan.name, native(c.name)) << c.pattern.substr(0, 40);
  }
}

TEST(FilePattern, MonitorNameFollowsTheChosenMonitor) {
  const std::vector<sources::MonitorInfo> monitors = {{0, "HDMI-1", 1920, 1080, 0, 0, 1.0, true},
                                                      {1, "DP-2", 1280, 1024, 1920, 0, 1.0, false}};
  RecordConfig cfg;
  cfg.monitor = "all";
  EXPECT_EQ(monitor_name(cfg, monitors), "all");
  cfg.monitor = "1";
  EXPECT_EQ(monitor_name(cfg, monitors), "DP-2");
  // The page sends the rectangle; it wins over a list position that has moved.
  cfg.monitor = "0";
  // By position "0" would be HDMI-1, but a rectangle of 1280 x 1024 at x 1920 is that of DP-2.
  cfg.monitorX = 1920;
  cfg.monitorW = 1280;
  cfg.monitorH = 1024;
  EXPECT_EQ(monitor_name(cfg, monitors), "DP-2");
  cfg.monitor = "7";
  // With the width at 0 the rectangle no longer decides, though x and height are still set. No
  // monitor has the id "7", so the text comes back as it is.
  cfg.monitorW = 0;
  EXPECT_EQ(monitor_name(cfg, monitors), "7");
}

}  // namespace
