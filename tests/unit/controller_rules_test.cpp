/*
 * Checks the rules around a recording: how output files are named, how its result becomes JSON,
 * where FFmpeg and the default folder are looked for, and how the bridge and the folder dialog
 * answer. Rules that depend on existing files get a predicate over a fixed set of names, so those
 * cases do not depend on the disk. Two tests replace process-wide state instead, an environment
 * variable and the folder chooser, and must not leave it behind for later tests. User-facing
 * messages are compared as text, so changing their wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "bridge/commands.hpp"
#include "recording/controller.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/folders.hpp"
#include "support/test_env.hpp"
#include "text/text.hpp"

namespace {

using namespace ekr;

TEST(OutputNaming, ExtensionsAndPerMonitorPaths) {
  EXPECT_EQ(output_extension("webm"), "webm");
  EXPECT_EQ(output_extension("mkv"), "mkv");
  EXPECT_EQ(output_extension("MP4"), "mp4");
  // Matching is case-sensitive and anything unrecognised becomes mp4, so "MKV" gives "mp4" rather
  // than "mkv".
  EXPECT_EQ(output_extension("MKV"), "mp4");
  EXPECT_EQ(output_extension(""), "mp4");
  EXPECT_EQ(per_monitor_path("/v/ekranolog_2025-03-01_14-05-09.mp4", 1),
            "/v/ekranolog_2025-03-01_14-05-09_mon2.mp4");
  // The index counts from 0 and the file number from 1, so index 0 gives "_mon1". The suffix goes
  // before the last dot, leaving the one in the folder "a.b" alone.
  EXPECT_EQ(per_monitor_path("C:\\a.b\\x.mkv", 0), "C:\\a.b\\x_mon1.mkv");
}

TEST(OutputNaming, TakenNamesGetASuffixInsteadOfBeingOverwritten) {
  const std::string s = "/v/ekranolog_2025-03-01_14-05-09";
  // With monitors at 0 one file with the plain name is wanted; with 2 the names to keep free are
  // "_mon1" and "_mon2". That is why a taken plain name or a taken "_mon3" does not matter there.
  // The result is the shared base path, without a "_mon" suffix.
  struct Case {
    std::set<std::string> taken;
    std::size_t monitors;
    std::string want;
  } cases[] = {
      {{}, 0, s + ".mp4"},
      {{s + ".mp4"}, 0, s + "_2.mp4"},
      {{s + ".mp4", s + "_2.mp4"}, 0, s + "_3.mp4"},
      {{s + ".mkv"}, 0, s + ".mp4"},  // another container's file is no clash
      // One file per monitor: any clash among them moves the whole set.
      {{s + "_mon2.mp4"}, 2, s + "_2.mp4"},
      {{s + ".mp4"}, 2, s + ".mp4"},
      {{s + "_mon3.mp4"}, 2, s + ".mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(free_output_path(s, "mp4", c.monitors,
                               [&](const std::string& p) { return c.taken.contains(p); }),
              c.want)
        << c.want;
  }
}

TEST(OutputNaming, SingleMonitorIndex) {
  // An index comes back only when the monitor is not "all" and its rectangle is incomplete: 1920x0
  // still gives 1, 1920x1080 gives nullopt. Text that is not a non-negative number gives 0, while
  // "+2" is read as 2.
  struct Case {
    std::string monitor;
    uint32_t w, h;
    std::optional<std::size_t> want;
  } cases[] = {
      {"all", 0, 0, std::nullopt},
      {"all", 1920, 1080, std::nullopt},
      {"1", 0, 0, 1},
      {"1", 1920, 0, 1},
      {"1", 1920, 1080, std::nullopt},
      {"x", 0, 0, 0},
      {"+2", 0, 0, 2},
      {"-1", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    RecordConfig cfg;
    cfg.monitor = c.monitor;
    cfg.monitorW = c.w;
    cfg.monitorH = c.h;
    EXPECT_EQ(single_monitor_index(cfg), c.want) << c.monitor << " " << c.w << "x" << c.h;
  }
}

TEST(RecordResultJson, KeysInOrderAndNullPath) {
  EXPECT_EQ(to_json(RecordResult{"stopped", {}, ""}).dump(),
            R"({"status":"stopped","path":null,"paths":[]})");
  EXPECT_EQ(to_json(RecordResult{"started", {"a", "b"}, ""}).dump(),
            R"({"status":"started","path":"a","paths":["a","b"]})");
  // A warning is a fourth key only when there is one.
  EXPECT_EQ(to_json(RecordResult{"started", {"a"}, "Mało miejsca"}).dump(),
            R"({"status":"started","path":"a","paths":["a"],"warning":"Mało miejsca"})");
}

TEST(FfmpegPath, BinFolderFirstThenBesideThenBareName) {
  namespace fs = std::filesystem;
  // Static storage lets the lambda below read the set without capturing it.
  static std::set<std::string> present;
  auto exists = [](const std::string& p) { return present.count(p) > 0; };
  // Paths are joined by the platform's own rules, so build the expected ones the same way.
  const fs::path dir = fs::path("opt") / "e";
  const std::string exe = (dir / "ekranolog").string();
  const std::string in_bin = (dir / "bin" / "ffmpeg").string();
  const std::string beside = (dir / "ffmpeg").string();
  present = {in_bin, beside};
  EXPECT_EQ(sources::ffmpeg_path_from(exe, "", exists), in_bin);
  present = {beside};
  EXPECT_EQ(sources::ffmpeg_path_from(exe, "", exists), beside);
  present = {};
  EXPECT_EQ(sources::ffmpeg_path_from(exe, "", exists), "ffmpeg");
  // With no program path, or one without a folder, and nothing present, the bare name is left for
  // the system to look up.
  EXPECT_EQ(sources::ffmpeg_path_from(std::nullopt, "", exists), "ffmpeg");
  EXPECT_EQ(sources::ffmpeg_path_from("ekranolog", "", exists), "ffmpeg");
  present = {(dir / "bin" / "ffmpeg.exe").string()};
  EXPECT_EQ(sources::ffmpeg_path_from((dir / "ekranolog.exe").string(), ".exe", exists),
            (dir / "bin" / "ffmpeg.exe").string());
  // A folder whose name Windows' ANSI code page cannot spell: the paths stay UTF-8.
  const std::string polish = "Zażółć gęślą";
  const std::string polish_dir = text::path_utf8(dir / text::utf8_path(polish));
  present = {text::path_utf8(dir / text::utf8_path(polish) / "bin" / "ffmpeg.exe")};
  EXPECT_EQ(sources::ffmpeg_path_from(
                text::path_utf8(text::utf8_path(polish_dir) / "ekranolog.exe"), ".exe", exists),
            *present.begin());
  // The comparison above would also pass if both sides were garbled alike, so this checks that the
  // UTF-8 bytes of the name survived.
  EXPECT_NE(present.begin()->find(polish), std::string::npos);
}

TEST(FfmpegPath, EnvironmentNamesAnotherFfmpegOverTheOneBeside) {
  // The test program has a stand-in FFmpeg beside it; the variable wins over it.
  const std::string other = (std::filesystem::path("opt") / "nowe" / "ffmpeg.exe").string();
  {
    test::ScopedEnv env("EKRANOLOG_FFMPEG", other);
    EXPECT_EQ(sources::ffmpeg_path(), other);
  }
  // The first override is destroyed at the end of its block, before this one is made. Only the
  // absence of the earlier path is checked here, not which path is returned.
  test::ScopedEnv empty("EKRANOLOG_FFMPEG", "");
  EXPECT_NE(sources::ffmpeg_path(), other);
}

TEST(DefaultFolder, WindowsRule) {
  EXPECT_EQ(sources::windows_default_output_dir("C:\\Users\\Ala"),
            "C:\\Users\\Ala\\Videos\\Ekranolog");
  // The base folder is joined as plain text, so a trailing backslash stays doubled. An empty
  // profile and an unset one differ: only the unset one gets "C:".
  EXPECT_EQ(sources::windows_default_output_dir(""), "\\Videos\\Ekranolog");
  EXPECT_EQ(sources::windows_default_output_dir("C:\\x\\"), "C:\\x\\\\Videos\\Ekranolog");
  EXPECT_EQ(sources::windows_default_output_dir(std::nullopt), "C:\\Videos\\Ekranolog");
  EXPECT_EQ(sources::linux_default_output_dir("/home/ala"), "/home/ala/Videos/Ekranolog");
}

// An empty optional means the name is unknown; a known name gives a reply whose ok and body tell
// the outcome. Names must match exactly, including case and trailing spaces.
TEST(Dispatch, NamesAndArguments) {
  AppState state;
  // Not in the table: left to the transport.
  for (const char* name : {"Toggle_pause", "toggle_paus", "", "list_monitors "})
    EXPECT_FALSE(bridge::dispatch(state, name, nlohmann::json::object())) << name;

  auto missing = bridge::dispatch(state, "start_recording", nlohmann::json::object());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  EXPECT_NE(missing->body.find("`config`"), std::string::npos);
  EXPECT_NE(missing->body.find("start_recording"), std::string::npos);

  auto wrong_type = bridge::dispatch(state, "capture_preview", {{"monitor", 1}});
  ASSERT_TRUE(wrong_type);
  EXPECT_FALSE(wrong_type->ok);
  EXPECT_NE(wrong_type->body.find("`monitor`"), std::string::npos);
  EXPECT_NE(wrong_type->body.find("capture_preview"), std::string::npos);

  // Undeclared keys change nothing.
  auto plain = bridge::dispatch(state, "toggle_pause", nlohmann::json::object());
  auto extra = bridge::dispatch(state, "toggle_pause", {{"x", 1}, {"config", 2}});
  ASSERT_TRUE(plain && extra);
  EXPECT_EQ(plain->body, "Nie trwa nagrywanie");
  EXPECT_EQ(extra->body, plain->body);
  EXPECT_FALSE(extra->ok);

  // The configuration travels as JSON text: "{}" passes as a string, parses, and then fails on its
  // first missing field.
  auto bad_config = bridge::dispatch(state, "start_recording", {{"config", "{}"}});
  ASSERT_TRUE(bad_config);
  EXPECT_TRUE(bad_config->body.starts_with("Nieprawidłowa konfiguracja: missing field `source`"))
      << bad_config->body;
}

}  // namespace

namespace {

TEST(PickFolder, AnInstalledChooserDecidesTheAnswer) {
  struct Case {
    // The chooser has three outcomes: a path, an empty path for a cancelled dialog, and an error,
    // which is put after the dialog message.
    std::expected<ekr::sources::FolderChoice, std::string> choice;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {ekr::sources::FolderChoice{"/home/ala/Filmy"}, std::string("/home/ala/Filmy")},
      {ekr::sources::FolderChoice{""}, std::unexpected(std::string("Anulowano"))},
      {std::unexpected(std::string("no display")),
       std::unexpected(std::string("Nie można otworzyć dialogu: no display"))},
  };
  for (const auto& c : cases) {
    std::string seen_title, seen_current;
    // The chooser holds references to this iteration's locals, so it must be replaced before it is
    // called again.
    ekr::sources::set_folder_chooser([&](const std::string& title, const std::string& current) {
      seen_title = title;
      seen_current = current;
      return c.choice;
    });
    EXPECT_EQ(ekr::sources::pick_folder("/tmp/O'Brien"), c.want);
    EXPECT_EQ(seen_title, "Wybierz folder zapisu nagrań");
    EXPECT_EQ(seen_current, "/tmp/O'Brien");
  }
  // Removes the last chooser, whose references died with the loop.
  ekr::sources::set_folder_chooser({});
}

}  // namespace
