// Global shortcuts on Wayland through the GlobalShortcuts portal (the real xdg-desktop-portal
// front end) on the private sway desktop whose screen cast records: scripts/with-wayland,
// then scripts/with-shortcuts-portal, which sets EKR_SHORTCUTS_BACKEND to the backend
// behind it. "kde": KDE Plasma 5.27's real backend and kglobalaccel5, keys pressed for real
// on the X display kglobalaccel5 grabs them on. "standin": a stand-in for a desktop whose
// backend binds what it is asked (none is in Debian 12), pressed through its test method.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bridge/commands.hpp"
#include "shell/command_worker.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string recording_state(AppState& state) {
  auto a = bridge::dispatch(state, "recording_state", nlohmann::json::object());
  if (!a || !a->ok) return "?";
  return nlohmann::json::parse(a->body).value("state", "?");
}

bool wait_for_state(AppState& state, const std::string& want) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms))
    if (recording_state(state) == want) return true;
  return false;
}

int run(const std::string& command) { return std::system(command.c_str()); }

void press(const char* keys) {
  const std::string display = std::getenv("EKR_KDE_DISPLAY");
  ASSERT_EQ(run("DISPLAY='" + display + "' xdotool key --clearmodifiers " + keys), 0);
}

// What the user does in the desktop's shortcut settings: the action of our component gets
// a combination (Qt's key code: Ctrl 0x04000000, Shift 0x02000000, F9 0x01000038).
void bind_in_desktop(const char* action, const char* name, int qt_key) {
  const std::string id =
      std::string("\"['ekranolog', '") + action + "', 'Ekranolog', '" + name + "']\"";
  const std::string call =
      "gdbus call --session -d org.kde.kglobalaccel -o /kglobalaccel -m org.kde.KGlobalAccel.";
  ASSERT_EQ(run(call + "doRegister " + id + " >/dev/null"), 0);
  ASSERT_EQ(run(call + "setShortcut " + id + " '[" + std::to_string(qt_key) + "]' 2 >/dev/null"),
            0);
}

bool backend_is(const char* name) {
  const char* b = std::getenv("EKR_SHORTCUTS_BACKEND");
  return b && std::string(b) == name;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::exists(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

TEST(ShortcutPortal, TheDesktopsShortcutsStartPauseAndStopARecording) {
  if (!backend_is("kde")) GTEST_SKIP() << "needs scripts/with-shortcuts-portal (kde)";
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  const fs::path out = home.path() / "nagrania";
  AppState state;
  shell::CommandWorker worker(state);
  nlohmann::json changes = {{"outputDir", out.string()}, {"fps", 15}};
  auto saved = bridge::dispatch(state, "save_settings", {{"changes", changes.dump()}});
  ASSERT_TRUE(saved && saved->ok) << (saved ? saved->body : "");

  shell::GlobalShortcuts shortcuts(state, worker);
  // Plasma 5.27's backend binds nothing it is asked to (it opens its shortcut settings
  // instead): the page says so and offers the command line as well.
  auto view = state.shortcuts.view();
  EXPECT_EQ(view["mode"], "command") << view.dump();
  EXPECT_EQ(view["bound"], nlohmann::json::object());
  EXPECT_NE(view["note"].get<std::string>().find("„ekranolog --toggle”"), std::string::npos);

  bind_in_desktop("toggle", "Rozpocznij lub zatrzymaj nagrywanie",
                  0x04000000 | 0x02000000 | 0x01000038);
  bind_in_desktop("pause", "Wstrzymaj lub wznów nagrywanie", 0x04000000 | 0x02000000 | 0x01000039);
  ASSERT_EQ(recording_state(state), "idle");

  press("ctrl+shift+F9");
  ASSERT_TRUE(wait_for_state(state, "recording")) << recording_state(state);
  std::this_thread::sleep_for(1500ms);
  press("ctrl+shift+F10");
  ASSERT_TRUE(wait_for_state(state, "paused")) << recording_state(state);
  press("ctrl+shift+F10");
  ASSERT_TRUE(wait_for_state(state, "recording")) << recording_state(state);
  std::this_thread::sleep_for(1500ms);
  press("ctrl+shift+F9");
  ASSERT_TRUE(wait_for_state(state, "idle")) << recording_state(state);

  const auto files = files_in(out);
  ASSERT_EQ(files.size(), 1u);
  // About three seconds recorded around the pause.
  const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                            files[0].string() + "' > '" + (home.path() / "d").string() + "'";
  ASSERT_EQ(run(probe), 0);
  const double seconds = std::stod(test::read_text(home.path() / "d"));
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 8.0);
}

void press_standin(const char* id) {
  ASSERT_EQ(run(std::string("gdbus call --session -d org.freedesktop.impl.portal.desktop.ekrtest "
                            "-o /org/freedesktop/portal/desktop -m org.ekranolog.Test.Press ") +
                id + " >/dev/null"),
            0);
}

TEST(ShortcutPortal, WhatTheDesktopBoundIsShownAndItsPressesRecord) {
  if (!backend_is("standin")) GTEST_SKIP() << "needs scripts/with-shortcuts-portal (standin)";
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "data").string());
  const fs::path out = home.path() / "nagrania";
  AppState state;
  shell::CommandWorker worker(state);
  auto save = [&](const nlohmann::json& changes) {
    auto a = bridge::dispatch(state, "save_settings", {{"changes", changes.dump()}});
    EXPECT_TRUE(a && a->ok) << (a ? a->body : "");
    return a && a->ok ? nlohmann::json::parse(a->body)["shortcuts"] : nlohmann::json();
  };
  save({{"outputDir", out.string()}, {"fps", 15}});

  shell::GlobalShortcuts shortcuts(state, worker);
  // The kept combinations went as preferred triggers, in the portal's own form.
  auto view = state.shortcuts.view();
  EXPECT_EQ(view["mode"], "portal") << view.dump();
  EXPECT_EQ(view["bound"], nlohmann::json({{"shortcutToggle", "CTRL+SHIFT+F9"},
                                           {"shortcutPause", "CTRL+SHIFT+F10"}}));
  EXPECT_EQ(view["problems"], nlohmann::json::object());

  struct Case {
    const char* pause;
    nlohmann::json bound_pause;  // null: the desktop bound nothing for it
    const char* problem;
  };
  const Case cases[] = {
      // The stand-in keeps this one for another program (EKR_SHORTCUTS_TAKEN).
      {"Ctrl+Alt+F12", nullptr, nullptr},
      {"Ctrl+Shift+F9", nullptr, "Ten sam skrót ma już start/stop"},
      {"", nullptr, nullptr},  // no shortcut asked for
      {"Super+P", "LOGO+p", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause);
    const auto answer = save({{"shortcutPause", c.pause}});
    EXPECT_EQ(answer["mode"], "portal");
    EXPECT_EQ(answer["bound"]["shortcutToggle"], "CTRL+SHIFT+F9");
    if (c.bound_pause.is_null())
      EXPECT_FALSE(answer["bound"].contains("shortcutPause")) << answer.dump();
    else
      EXPECT_EQ(answer["bound"]["shortcutPause"], c.bound_pause);
    if (c.problem)
      EXPECT_EQ(answer["problems"]["shortcutPause"], c.problem);
    else
      EXPECT_EQ(answer["problems"], nlohmann::json::object());
  }

  // Every change was a new session: presses reach this one, once each.
  ASSERT_EQ(recording_state(state), "idle");
  press_standin("toggle");
  ASSERT_TRUE(wait_for_state(state, "recording")) << recording_state(state);
  std::this_thread::sleep_for(1500ms);
  press_standin("toggle");
  ASSERT_TRUE(wait_for_state(state, "idle")) << recording_state(state);
  EXPECT_EQ(files_in(out).size(), 1u);
}

}  // namespace
