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
#include <mutex>
#include <optional>
#include <sstream>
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

// The board once the desktop has answered (a bind is answered on the portal's thread).
nlohmann::json settled(AppState& state) {
  auto view = state.shortcuts.view();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       view["mode"] == "pending" && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    view = state.shortcuts.view();
  return view;
}

// The addresses KDE's backend asked the desktop to open (scripts/with-shortcuts-portal).
std::vector<std::string> opened_urls() {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(std::getenv("EKR_OPENED_URLS")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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
  const std::vector<std::string> settings_page = {"systemsettings://kcm_keys/ekranolog"};

  {
    // The first start: the desktop knows nothing of ours and is asked. Plasma 5.27's
    // backend binds nothing it is asked to (it opens its shortcut settings instead): the
    // page says so and offers the command line as well.
    shell::GlobalShortcuts shortcuts(state, worker);
    auto view = settled(state);
    EXPECT_EQ(view["mode"], "command") << view.dump();
    EXPECT_EQ(view["bound"], nlohmann::json::object());
    EXPECT_NE(view["note"].get<std::string>().find("„ekranolog --toggle”"), std::string::npos);
    EXPECT_EQ(opened_urls(), settings_page);
  }
  bind_in_desktop("toggle", "Rozpocznij lub zatrzymaj nagrywanie",
                  0x04000000 | 0x02000000 | 0x01000038);
  bind_in_desktop("pause", "Wstrzymaj lub wznów nagrywanie", 0x04000000 | 0x02000000 | 0x01000039);

  // The next start asks the desktop nothing (no System Settings), and what the user bound
  // there still acts.
  shell::GlobalShortcuts shortcuts(state, worker);
  EXPECT_EQ(settled(state)["mode"], "command");
  EXPECT_EQ(opened_urls(), settings_page);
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

  // A changed field is the user asking: the desktop is asked again.
  changes = {{"shortcutPause", "Ctrl+Alt+F10"}};
  saved = bridge::dispatch(state, "save_settings", {{"changes", changes.dump()}});
  ASSERT_TRUE(saved && saved->ok);
  settled(state);
  EXPECT_EQ(opened_urls().size(), 2u);
}

// The stand-in backend's test methods (tests/shortcuts/standin_backend.c).
std::string standin(const std::string& call) {
  const std::string command =
      "gdbus call --session -d org.freedesktop.impl.portal.desktop.ekrtest "
      "-o /org/freedesktop/portal/desktop -m org.ekranolog.Test." +
      call;
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << command;
  }
  return out;
}
void press_standin(const char* id) { standin(std::string("Press ") + id); }
int standin_binds() {
  const std::string out = standin("Binds");  // "(uint32 N,)"
  return std::stoi(out.substr(out.find(' ') + 1));
}

class ShortcutPortalStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_is("standin")) GTEST_SKIP() << "needs scripts/with-shortcuts-portal (standin)";
    standin("Forget");
    save({{"outputDir", out.string()}, {"fps", 15}});
  }
  nlohmann::json save(const nlohmann::json& changes) {
    auto a = bridge::dispatch(state, "save_settings", {{"changes", changes.dump()}});
    EXPECT_TRUE(a && a->ok) << (a ? a->body : "");
    return a && a->ok ? nlohmann::json::parse(a->body)["shortcuts"] : nlohmann::json();
  }
  // One press starts a recording, the next stops it: one file more. Once for each private
  // desktop: a second screen cast there gets no picture from its portal (scripts/test runs
  // ADesktopThatAnswersLate… on a desktop of its own, ctest level shortcuts_portal_late).
  void record_with_presses() {
    const size_t before = files_in(out).size();
    ASSERT_EQ(recording_state(state), "idle");
    press_standin("toggle");
    ASSERT_TRUE(wait_for_state(state, "recording")) << recording_state(state);
    std::this_thread::sleep_for(1500ms);
    press_standin("toggle");
    ASSERT_TRUE(wait_for_state(state, "idle")) << recording_state(state);
    EXPECT_EQ(files_in(out).size(), before + 1);
  }

  test::TempDir home;
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  test::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
  const fs::path out = home.path() / "nagrania";
  AppState state;
  shell::CommandWorker worker{state};
};

TEST_F(ShortcutPortalStandin, WhatTheDesktopBoundIsShownAndItsPressesRecord) {
  {
    shell::GlobalShortcuts shortcuts(state, worker);
    // The kept combinations went as preferred triggers, in the portal's own form.
    auto view = settled(state);
    EXPECT_EQ(view["mode"], "portal") << view.dump();
    EXPECT_EQ(view["bound"], nlohmann::json({{"shortcutToggle", "CTRL+SHIFT+F9"},
                                             {"shortcutPause", "CTRL+SHIFT+F10"}}));
    EXPECT_EQ(view["problems"], nlohmann::json::object());
    EXPECT_EQ(standin_binds(), 1);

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
      EXPECT_EQ(save({{"shortcutPause", c.pause}})["mode"], "pending");
      const auto answer = settled(state);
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
    // Every change was a bind of its own, in a new session.
    EXPECT_EQ(standin_binds(), 5);
  }

  // The next start finds both in the desktop's list: nothing is bound again, the page shows
  // what the desktop has, and its presses act.
  shell::GlobalShortcuts shortcuts(state, worker);
  auto view = settled(state);
  EXPECT_EQ(view["mode"], "portal") << view.dump();
  EXPECT_EQ(view["bound"],
            nlohmann::json({{"shortcutToggle", "CTRL+SHIFT+F9"}, {"shortcutPause", "LOGO+p"}}));
  EXPECT_EQ(standin_binds(), 5);
  record_with_presses();
}

// A user who says no in the desktop's dialog is not asked again at each start; a changed
// field asks again.
TEST_F(ShortcutPortalStandin, AUserWhoSaidNoIsNotAskedAtEachStart) {
  standin("Refuse true");
  {
    shell::GlobalShortcuts shortcuts(state, worker);
    const auto view = settled(state);
    EXPECT_EQ(view["mode"], "command") << view.dump();
    EXPECT_NE(view["note"].get<std::string>().find("odrzucone przez użytkownika"),
              std::string::npos);
  }
  EXPECT_EQ(standin_binds(), 1);
  shell::GlobalShortcuts shortcuts(state, worker);
  EXPECT_EQ(settled(state)["mode"], "command");
  EXPECT_EQ(standin_binds(), 1);
  standin("Refuse false");
  save({{"shortcutPause", "Ctrl+Alt+F10"}});
  EXPECT_EQ(settled(state)["bound"]["shortcutPause"], "CTRL+ALT+F10");
  EXPECT_EQ(standin_binds(), 2);
}

// A desktop that asks its user first (GNOME's dialog) holds nothing up: the program starts
// at once, the page gets the answer when it comes, and a quit while it waits is prompt.
TEST_F(ShortcutPortalStandin, ADesktopThatAnswersLateHoldsNothingUp) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  const auto sub = state.events.subscribe([&](const std::string& json) {
    std::lock_guard l(events_mutex);
    events.push_back(json);
  });
  auto shortcut_events = [&] {
    std::lock_guard l(events_mutex);
    std::vector<nlohmann::json> found;
    for (const auto& e : events)
      if (auto j = nlohmann::json::parse(e); j["type"] == "shortcuts") found.push_back(j);
    return found;
  };
  using Clock = std::chrono::steady_clock;
  {
    standin("AnswerAfter 3000");
    const auto t0 = Clock::now();
    shell::GlobalShortcuts shortcuts(state, worker);
    EXPECT_LT(Clock::now() - t0, 500ms);
    EXPECT_EQ(state.shortcuts.view()["mode"], "pending");
    EXPECT_EQ(settled(state)["mode"], "portal");
    EXPECT_GT(Clock::now() - t0, 2500ms);
    const auto pushed = shortcut_events();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["shortcuts"]["bound"]["shortcutToggle"], "CTRL+SHIFT+F9");
    record_with_presses();
  }
  // Another user's first start (nothing asked of this desktop before), left unanswered.
  test::ScopedEnv other_user("XDG_CONFIG_HOME", (home.path() / "other").string());
  standin("Forget");
  standin("AnswerAfter 20000");
  std::optional<shell::GlobalShortcuts> waiting;
  waiting.emplace(state, worker);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(state.shortcuts.view()["mode"], "pending");
  const auto t0 = Clock::now();
  waiting.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(shortcut_events().size(), 1u);
  state.events.unsubscribe(sub);
}

}  // namespace
