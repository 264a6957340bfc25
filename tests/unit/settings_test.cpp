/*
 * Checks how settings hold up against bad or outdated input: as JSON in memory, against the
 * monitors and devices present, and on disk through SettingsStore. settings_from_json and
 * apply_settings_changes report the names of refused keys, while settings_view puts notes beside
 * the values it shows. The disk tests share the SettingsFile fixture, which points the platform's
 * config variable into a temporary folder before a store is made. A change reaches the disk at
 * flush or when the store ends, so changed values are looked for in the files only after one of
 * these.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/files.hpp"
#include "platform/session.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Several bad keys in one row show that refusing one does not stop the others. Type counts as well
// as value: 30.0 is refused for fps because the JSON library reads it as a floating-point number.
// Null is refused here too, whereas in a change it asks for the default.
TEST(Settings, EveryValueIsCheckedAndABadOneTakesItsDefault) {
  struct Case {
    const char* file;                  // the keys of one file
    std::vector<std::string> refused;  // the keys that fell back
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    bool (*check)(const Settings&);    // what was read
  } cases[] = {
      {R"({"codec":"vp9","format":"webm","fps":60,"quality":"low","resolution":"720p"})",
       {},
       [](const Settings& s) {
         return s.codec == "vp9" && s.format == "webm" && s.fps == 60 && s.quality == "low" &&
                s.resolution == "720p";
       }},
      {R"({"codec":"H264","format":"avi","fps":25,"quality":3,"resolution":null})",
       {"codec", "format", "fps", "quality", "resolution"},
       [](const Settings& s) { return s == Settings{}; }},
      {R"({"fps":30.0,"lanPort":80,"audioSystem":"true","outputDir":7,"source":"desktop"})",
       {"source", "fps", "audioSystem", "outputDir", "lanPort"},
       [](const Settings& s) { return s == Settings{}; }},
      {R"({"lanPort":65535,"lanPush":true,"lanTarget":"10.0.0.5","perScreen":true})",
       {},
       [](const Settings& s) {
         // 65535 is the highest port number and is accepted. The next row's 18446744073709551615
         // would turn into the same 65535 if it were cut to 16 bits before the range check, so it
         // has to be refused at full width.
         return s.lanPort == 65535 && s.lanPush && s.lanTarget == "10.0.0.5" && s.perScreen;
       }},
      {R"({"lanPort":18446744073709551615,"fps":-30})",
       {"fps", "lanPort"},
       [](const Settings& s) { return s.lanPort == 9800 && s.fps == 30; }},
      // Unknown keys (a newer version's) are ignored.
      {R"({"version":9,"futureKey":{"a":[1]},"codec":"h265"})",
       {},
       [](const Settings& s) { return s.codec == "h265"; }},
      {R"({"monitor":{"name":"DP-1","x":-1920,"y":0,"width":1920,"height":1080}})",
       {},
       [](const Settings& s) {
         // An optional equals a plain value only when it holds one, so this also proves that the
         // monitor was kept. The negative x is valid: it places the monitor left of the origin.
         return s.monitor == MonitorChoice{"DP-1", -1920, 0, 1920, 1080};
       }},
      {R"({"monitor":{"name":"DP-1","x":0,"y":0,"width":0,"height":1080}})",
       {"monitor"},
       [](const Settings& s) { return !s.monitor; }},
      {R"({"monitor":{"name":5,"x":0,"y":0,"width":1,"height":1}})",
       {"monitor"},
       [](const Settings& s) { return !s.monitor; }},
      {R"({"monitor":"1"})", {"monitor"}, [](const Settings& s) { return !s.monitor; }},
      {R"({"region":{"x":-100,"y":20,"width":640,"height":480}})",
       {},
       [](const Settings& s) {
         // A negative x is a position and is kept; the sign matters only for the size, as the rows
         // below show.
         return s.region == RegionChoice{-100, 20, 640, 480};
       }},
      // No size is no region; a negative size is refused.
      {R"({"region":{"x":5,"y":5,"width":0,"height":480}})",
       {},
       [](const Settings& s) { return s.region == RegionChoice{}; }},
      {R"({"region":{"x":5,"y":5,"width":-1,"height":480}})",
       {"region"},
       [](const Settings& s) { return s.region == RegionChoice{}; }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> refused;
    // The table must hold well-formed JSON, since json::parse throws on anything else; broken text
    // is tested through the store further down.
    const Settings s = settings_from_json(json::parse(c.file), &refused);
    // Both lists are sorted because the order of reporting is not part of the rule. A key reported
    // twice would still fail the comparison.
    std::sort(refused.begin(), refused.end());
    auto want = c.refused;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(refused, want) << c.file;
    EXPECT_TRUE(c.check(s)) << c.file;
  }
  // What is written is read back the same.
  Settings s;
  // These values differ from the defaults, so a field lost on the way would come back as its
  // default and break the equality.
  s.monitor = MonitorChoice{"HDMI-1", 1920, 0, 1280, 1024};
  s.filenamePattern = "{date}/{codec}";
  s.micDevice = "Wirtualny mikrofon";
  s.region = {1920, 0, 800, 600};
  EXPECT_EQ(settings_from_json(json::parse(settings_to_json(s).dump())), s);
  EXPECT_EQ(settings_to_json(s)["version"], kSettingsVersion);
}

TEST(Settings, ChangesApplyWhatIsValidAndNullMeansTheDefault) {
  // codec and outputDir start away from their defaults; otherwise a null that was merely ignored
  // would look the same as one that restored h264.
  Settings s;
  s.codec = "vp9";
  s.outputDir = "/v";
  // The JSON is joined around 20000 letters, which makes filenamePattern a plain string whose only
  // oddity is its length. The unknown key is skipped without being reported.
  auto refused = apply_settings_changes(
      s, json::parse(R"({"codec":null,"fps":15,"format":"flv","unknown":1,"outputDir":"/w",
                         "filenamePattern":")" +
                     std::string(20000, 'x') + R"("})"));
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, (std::vector<std::string>{"filenamePattern", "format"}));
  EXPECT_EQ(s.codec, "h264");
  EXPECT_EQ(s.fps, 15u);
  EXPECT_EQ(s.format, "mp4");
  EXPECT_EQ(s.outputDir, "/w");
  EXPECT_EQ(s.filenamePattern, "ekranolog_{date}_{time}");
}

TEST(Settings, AMonitorOrDeviceThatIsGoneFallsBackWithANote) {
  // The view answers with the position in this list as text, so finding DP-2 gives "1". A match by
  // name survives a move to (0, 1080), and a match by geometry survives the new name "Monitor 2";
  // DP-3 matches in neither way.
  const std::vector<MonitorChoice> live = {{"HDMI-1", 0, 0, 1920, 1080},
                                           {"DP-2", 1920, 0, 1280, 1024}};
  struct Case {
    std::optional<MonitorChoice> kept;
    std::string shown;
    bool note;
  } cases[] = {
      {std::nullopt, "all", false},
      {MonitorChoice{"DP-2", 1920, 0, 1280, 1024}, "1", false},
      // Moved to another place, or renamed by a new driver: still found.
      {MonitorChoice{"DP-2", 0, 1080, 1280, 1024}, "1", false},
      {MonitorChoice{"Monitor 2", 1920, 0, 1280, 1024}, "1", false},
      {MonitorChoice{"DP-3", 5000, 0, 800, 600}, "all", true},
  };
  for (const auto& c : cases) {
    Settings s;
    s.monitor = c.kept;
    // The device lists are empty, but default settings name no device to miss, so a note counted
    // here is about the monitor.
    const auto v = settings_view(s, live, {}, {});
    EXPECT_EQ(v.settings["monitor"], c.shown);
    EXPECT_EQ(v.notes.size(), c.note ? 1u : 0u);
  }
  Settings s;
  s.audioDevice = "sink.monitor";
  s.micDevice = "Stary mikrofon";
  // The speaker source is in its list and the microphone is not, so just one note is due, and it
  // has to name the lost device.
  auto v = settings_view(s, live, {"sink.monitor"}, {"Nowy mikrofon"});
  EXPECT_EQ(v.settings["audioDevice"], "sink.monitor");
  EXPECT_EQ(v.settings["micDevice"], "");
  ASSERT_EQ(v.notes.size(), 1u);
  EXPECT_NE(v.notes[0].find("Stary mikrofon"), std::string::npos);
}

// A private settings folder for the test: the platform's own variable points into it.
class SettingsFile : public ::testing::Test {
 protected:
  // Members are built from top to bottom, and those below use the ones above: env needs home, and
  // the paths need dir. Reordering them would read a member before it exists.
  test::TempDir home;
  test::ScopedEnv env{platform::path_separator()[0] == '\\' ? "APPDATA" : "XDG_CONFIG_HOME",
                      home.str()};
  // $XDG_CONFIG_HOME/ekranolog, %APPDATA%\Ekranolog
  fs::path dir = home.path() / (platform::path_separator()[0] == '\\' ? "Ekranolog" : "ekranolog");
  fs::path main = dir / "settings.json";
  fs::path backup = dir / "settings.json.bak";

  // Binary mode keeps the bytes as given on Windows too. The stream is a temporary, so the file is
  // closed before the call returns and a store can read it at once.
  void put(const fs::path& p, const std::string& content) {
    fs::create_directories(dir);
    std::ofstream(p, std::ios::binary) << content;
  }
  // With exceptions off, text that is not JSON gives a discarded value instead of a parse error
  // thrown out of the test.
  static json parsed(const fs::path& p) { return json::parse(test::read_text(p), nullptr, false); }
};

TEST_F(SettingsFile, WrittenReadBackAndThePreviousKeptAsBackup) {
  ASSERT_TRUE(platform::app_config_dir());
  // The fixture works out the folder by itself; if the store used another one, the file checks
  // below would look in the wrong place.
  EXPECT_EQ(fs::path(*platform::app_config_dir()), dir);
  {
    SettingsStore store;
    EXPECT_EQ(store.current().settings, Settings{});
    EXPECT_FALSE(fs::exists(main));  // nothing is written before a change
    EXPECT_TRUE(store.change(json::parse(R"({"codec":"vp9"})")).empty());
    store.flush();
    EXPECT_EQ(parsed(main)["codec"], "vp9");
    // The first write had no earlier file to keep, so there is no backup yet.
    EXPECT_FALSE(fs::exists(backup));
    store.change(json::parse(R"({"fps":60})"));
  }  // the store's end writes what is pending
  EXPECT_EQ(parsed(main)["fps"], 60);
  EXPECT_EQ(parsed(backup)["codec"], "vp9");
  // The second write moved the first state into the backup: codec vp9 with fps still 30. That fps
  // was never set, which shows that whole settings are written, not just the changed keys.
  EXPECT_EQ(parsed(backup)["fps"], 30);
  SettingsStore again;
  const auto snap = again.current();
  EXPECT_EQ(snap.settings.codec, "vp9");
  EXPECT_EQ(snap.settings.fps, 60u);
  EXPECT_FALSE(snap.notice);
  for (const auto& e : fs::directory_iterator(dir))  // no temporary file left behind
    EXPECT_EQ(e.path().extension() != ".tmp", true) << e.path();
}

TEST_F(SettingsFile, ADamagedFileFallsBackToTheBackupThenToTheDefaults) {
  // mpeg4 is not the default codec, so the value read tells the backup (mpeg4) from the defaults
  // (h264).
  const std::string sound = R"({"version":1,"codec":"mpeg4"})";
  // 200000 open brackets must end in the defaults and a notice, not in an exhausted stack.
  std::string deep(200000, '[');
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> backup;
    std::string codec;      // what is read
    // The notices are in Polish: the fragments say that the backup was loaded, that the defaults
    // were restored, or what was wrong with the file.
    const char* in_notice;  // part of the one notice
  } cases[] = {
      {"not JSON", "{\"codec\":", sound, "mpeg4", "Wczytano kopię zapasową."},
      {"not an object", "[1,2]", sound, "mpeg4", "to nie jest obiekt JSON"},
      {"huge", std::string(kMaxSettingsFileBytes + 1, ' '), sound, "mpeg4", "bajtów"},
      {"deeply nested", deep, std::nullopt, "h264", "Przywrócono ustawienia domyślne."},
      {"empty", "", std::string("garbage"), "h264", "Przywrócono ustawienia domyślne."},
      {"invalid UTF-8", "{\"codec\":\"\xff\"}", sound, "mpeg4", "to nie jest poprawny JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh folder, the previous row's backup or damaged copy could satisfy this row's
    // checks.
    fs::remove_all(dir);
    put(main, c.content);
    if (c.backup) put(backup, *c.backup);
    SettingsStore store;
    const auto snap = store.current();
    EXPECT_EQ(snap.settings.codec, c.codec);
    ASSERT_TRUE(snap.notice);
    EXPECT_NE(snap.notice->find(c.in_notice), std::string::npos) << *snap.notice;
    // The damaged file is kept aside for the user, not overwritten.
    EXPECT_EQ(test::read_text(dir / "settings.json.damaged"), c.content);
    // The next write makes a sound file again; a damaged one never becomes the backup.
    store.change(json::parse(R"({"fps":15})"));
    store.flush();
    EXPECT_EQ(parsed(main)["fps"], 15);
    EXPECT_EQ(parsed(main)["codec"], c.codec);
    EXPECT_FALSE(store.current().notice);
    // Only these rows began with a sound backup. It must still hold mpeg4 after the write, so the
    // damaged main file was not copied over it.
    if (c.codec == "mpeg4") {
      EXPECT_EQ(parsed(backup)["codec"], "mpeg4");
    }
  }
}

// A wrong type is not damage: the file is still a JSON object, so only fps and monitor fall back
// and the backup is not needed.
TEST_F(SettingsFile, WrongTypesInASoundFileKeepTheRestWithoutANotice) {
  put(main, R"({"version":1,"codec":"vp9","fps":"60","monitor":[],"outputDir":"/nagrania"})");
  SettingsStore store;
  const auto snap = store.current();
  EXPECT_FALSE(snap.notice);
  EXPECT_EQ(snap.settings.codec, "vp9");
  EXPECT_EQ(snap.settings.fps, 30u);
  EXPECT_FALSE(snap.settings.monitor);
  EXPECT_EQ(snap.settings.outputDir, "/nagrania");
}

}  // namespace
