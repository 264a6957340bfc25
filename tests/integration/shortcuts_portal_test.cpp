// Global shortcuts on Wayland through the real GlobalShortcuts portal: xdg-desktop-portal
// with KDE Plasma's backend and kglobalaccel5, on the private sway desktop whose screen
// cast records (scripts/with-wayland, then scripts/with-kde-shortcuts, which sets
// EKR_KDE_DISPLAY). Keys are pressed for real, on the X display kglobalaccel5 grabs them on.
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

TEST(ShortcutPortal, TheDesktopsShortcutsStartPauseAndStopARecording) {
  if (!std::getenv("EKR_KDE_DISPLAY")) GTEST_SKIP() << "needs scripts/with-kde-shortcuts";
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

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(out))
    if (e.is_regular_file()) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  // About three seconds recorded around the pause.
  const std::string probe = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                            files[0].string() + "' > '" + (home.path() / "d").string() + "'";
  ASSERT_EQ(run(probe), 0);
  const double seconds = std::stod(test::read_text(home.path() / "d"));
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 8.0);
}

}  // namespace
