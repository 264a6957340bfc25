/*
 * Turns kept Settings into the JSON that a recording start takes and reads it back with the
 * start's own parser. Each row of the first test has a keep function that changes fresh Settings
 * and a check function that looks at the parsed RecordConfig, so a checked field lost or misnamed
 * between the two shows up as a wrong value. The second test covers settings that give an error
 * instead of a configuration.
 */
#include <gtest/gtest.h>

#include "bridge/settings_commands.hpp"
#include "recording/record_config.hpp"

namespace {

using namespace ekr;

// Two monitors side by side, the second starting at x 1920 where the first ends. Its label, place
// and size are what the kept choice "DP-1" below has to match, and its id 1 is what gets sent.
std::vector<sources::MonitorInfo> two_monitors() {
  sources::MonitorInfo a;
  a.id = 0;
  a.label = "HDMI-1";
  a.width = 1920;
  a.height = 1080;
  sources::MonitorInfo b;
  b.id = 1;
  b.label = "DP-1";
  b.width = 1280;
  b.height = 1024;
  b.x = 1920;
  return {a, b};
}

// What a start from outside the page records: the kept choices as the page would send them.
TEST(KeptRecordConfig, IsWhatThePageWouldSend) {
  // Two devices in each list, so that falling back to the first can be told from keeping a chosen
  // one.
  const std::vector<std::string> system = {"sink-a.monitor", "sink-b.monitor"};
  const std::vector<std::string> mics = {"Mic A", "Mic B"};
  struct Case {
    const char* name;
    void (*keep)(Settings&);
    void (*check)(const RecordConfig&);
  } cases[] = {
      {"defaults: every monitor, no sound", [](Settings&) {},
       [](const RecordConfig& c) {
         EXPECT_EQ(c.source, "screen");
         EXPECT_EQ(c.monitor, "all");
         EXPECT_EQ(c.codec, "h264");
         EXPECT_EQ(c.format, "mp4");
         EXPECT_EQ(c.fps, 30u);
         EXPECT_EQ(c.monitorW, 0u);
         EXPECT_EQ(c.audioDevice, "");
         EXPECT_EQ(c.micDevice, "");
         EXPECT_EQ(c.filenamePattern, "ekranolog_{date}_{time}");
       }},
      {"a kept monitor is found by name and place; one file per monitor then does not apply",
       [](Settings& s) {
         s.monitor = MonitorChoice{"DP-1", 1920, 0, 1280, 1024};
         // Kept as true but sent as false, because a single monitor is recorded. In the next row
         // the monitor is gone, every monitor is recorded and the same setting counts again.
         s.perScreen = true;
         s.codec = "vp9";
         s.format = "webm";
         s.fps = 60;
       },
       [](const RecordConfig& c) {
         EXPECT_EQ(c.monitor, "1");
         EXPECT_EQ(c.monitorX, 1920);
         EXPECT_EQ(c.monitorW, 1280u);
         EXPECT_EQ(c.monitorH, 1024u);
         EXPECT_FALSE(c.perScreen);
         EXPECT_EQ(c.codec, "vp9");
         EXPECT_EQ(c.format, "webm");
         EXPECT_EQ(c.fps, 60u);
       }},
      {"a monitor that is gone records every monitor",
       [](Settings& s) {
         s.monitor = MonitorChoice{"VGA-9", 5000, 0, 800, 600};
         s.perScreen = true;
       },
       [](const RecordConfig& c) {
         EXPECT_EQ(c.monitor, "all");
         EXPECT_TRUE(c.perScreen);
       }},
      {"the default device is the list's first, as the page shows it; a kept one stays",
       [](Settings& s) {
         // No system device is chosen here, so the first of the list is sent by name; an empty
         // name would be read as a device switched off.
         s.audioSystem = true;
         s.audioMic = true;
         s.micDevice = "Mic B";
       },
       [](const RecordConfig& c) {
         EXPECT_EQ(c.audioDevice, "sink-a.monitor");
         EXPECT_EQ(c.micDevice, "Mic B");
       }},
      {"a device that is gone is the list's first; a device switched off is sent as none",
       [](Settings& s) {
         s.audioSystem = false;
         // The name stays in the settings while the switch is off; the switch decides, and an
         // empty name is sent.
         s.audioDevice = "sink-b.monitor";
         s.audioMic = true;
         s.micDevice = "Unplugged";
       },
       [](const RecordConfig& c) {
         EXPECT_EQ(c.audioDevice, "");
         EXPECT_EQ(c.micDevice, "Mic A");
       }},
      {"a region with its rectangle; the folder, pattern and push as kept",
       [](Settings& s) {
         s.source = "region";
         s.region = RegionChoice{100, 200, 640, 480};
         s.outputDir = "/tmp/nagrania";
         s.filenamePattern = "{source}_{time}";
         s.lanPush = true;
         s.lanTarget = "192.168.1.20";
         s.lanPort = 9900;
       },
       [](const RecordConfig& c) {
         EXPECT_EQ(c.source, "region");
         EXPECT_EQ(c.regionX, 100);
         EXPECT_EQ(c.regionY, 200);
         EXPECT_EQ(c.regionW, 640u);
         EXPECT_EQ(c.regionH, 480u);
         EXPECT_EQ(c.outputDir, "/tmp/nagrania");
         EXPECT_EQ(c.filenamePattern, "{source}_{time}");
         EXPECT_TRUE(c.lanPush);
         EXPECT_EQ(c.lanTarget, "192.168.1.20");
         EXPECT_EQ(c.lanPort, 9900u);
       }},
      {"a kept region is not sent for the screen",
       [](Settings& s) {
         // The source stays at its default, "screen", so the rectangle is left out and its width
         // is read back as 0.
         s.region = RegionChoice{100, 200, 640, 480};
       },
       [](const RecordConfig& c) { EXPECT_EQ(c.regionW, 0u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Settings s;
    tc.keep(s);
    const auto json = bridge::kept_record_config(s, two_monitors(), system, mics);
    ASSERT_TRUE(json) << json.error();
    // The start reads it with the same parser as the page's configuration.
    const auto parsed = parse_record_config(json->dump());
    ASSERT_TRUE(parsed) << parsed.error();
    tc.check(*parsed);
  }
}

TEST(KeptRecordConfig, RefusesWhatTheKeptSettingsCannotSay) {
  Settings window;
  window.source = "window";
  Settings region;
  region.source = "region";
  Settings flat = region;
  // A rectangle is there, but 640 x 0 holds no picture, so it is refused like a missing one.
  flat.region = RegionChoice{0, 0, 640, 0};
  for (const auto& [s, words] :
       {std::pair{window, "okna"}, std::pair{region, "obszaru"}, std::pair{flat, "obszaru"}}) {
    const auto r = bridge::kept_record_config(s, two_monitors(), {}, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(words), std::string::npos) << r.error();
  }
}

}  // namespace
