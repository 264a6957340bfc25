// Global shortcuts on the real X server: a combination another client holds is reported,
// and the kept shortcuts are taken again when the settings change.
#include "platform/global_keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/commands.hpp"
#include "shell/command_worker.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/test_env.hpp"

// Xlib last: its macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace ekr;

// Another program holding Ctrl+Shift+F9 (with Num Lock off and Caps Lock off: one of the
// four states is enough to make the combination taken).
struct OtherClient {
  Display* dpy = XOpenDisplay(nullptr);
  KeyCode code = 0;
  OtherClient() {
    if (!dpy) return;
    code = XKeysymToKeycode(dpy, XK_F9);
    XGrabKey(dpy, code, ShiftMask | ControlMask, DefaultRootWindow(dpy), True, GrabModeAsync,
             GrabModeAsync);
    XSync(dpy, False);
  }
  ~OtherClient() {
    if (dpy) XCloseDisplay(dpy);
  }
};

bool have_x() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

TEST(GlobalKeys, ACombinationHeldElsewhereIsTakenAndFreedWithItsHolder) {
  if (!have_x()) GTEST_SKIP() << "needs an X display";
  auto first = platform::GlobalKeys::open({});
  ASSERT_TRUE(first) << first.error();
  auto second = platform::GlobalKeys::open({});
  ASSERT_TRUE(second) << second.error();
  const platform::KeyCombo combo{true, true, false, false, "F11"};
  ASSERT_TRUE((*first)->grab(1, combo));
  auto taken = (*second)->grab(1, combo);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().why, platform::GrabFailure::Taken);
  // A refused grab keeps none of its four lock states: the holder letting go frees it all.
  (*first)->release(1);
  EXPECT_TRUE((*second)->grab(1, combo));
  // Taking another combination for the same id lets go of the old one.
  EXPECT_TRUE((*second)->grab(1, {false, false, true, false, "F11"}));
  EXPECT_TRUE((*first)->grab(2, combo));
  auto nokey = (*first)->grab(3, {true, false, false, false, "F99"});
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().why, platform::GrabFailure::NoKey);
}

TEST(GlobalKeys, TheSettingsReportATakenShortcutBesideItsField) {
  if (!have_x()) GTEST_SKIP() << "needs an X display";
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.str());
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  OtherClient other;
  ASSERT_TRUE(other.dpy);
  AppState state;
  shell::CommandWorker worker(state);
  auto problems = [&] { return state.shortcuts.view()["problems"]; };
  {
    shell::GlobalShortcuts shortcuts(state, worker);
    EXPECT_EQ(state.shortcuts.view()["mode"], "global");
    EXPECT_EQ(problems(), nlohmann::json({{"shortcutToggle", shell::kShortcutTaken}}));

    // The page changes the field: the new combination is taken and the answer says so.
    auto a = bridge::dispatch(state, "save_settings",
                              {{"changes", R"({"shortcutToggle":"ctrl+alt+f9"})"}});
    ASSERT_TRUE(a && a->ok) << (a ? a->body : "");
    const auto answer = nlohmann::json::parse(a->body);
    EXPECT_EQ(answer["shortcuts"]["problems"], nlohmann::json::object());
    EXPECT_EQ(state.settings.current().settings.shortcutToggle, "Ctrl+Alt+F9");
    // Both fields on one combination: the second is not taken.
    a = bridge::dispatch(state, "save_settings",
                         {{"changes", R"({"shortcutPause":"Ctrl+Alt+F9"})"}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(problems(), nlohmann::json({{"shortcutPause", "Ten sam skrót ma już start/stop"}}));
  }
  // Without the desktop program no key is taken and the page is told where they work.
  EXPECT_EQ(state.shortcuts.view()["mode"], "none");
  EXPECT_EQ(problems(), nlohmann::json::object());
}

TEST(GlobalKeys, AWaylandSessionIsToldToBindTheCommandLine) {
  test::TempDir home;
  test::ScopedEnv config("XDG_CONFIG_HOME", home.str());
  test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-1");
  // No session bus, so no GlobalShortcuts portal (shortcuts_portal_test.cpp has the portal).
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.str() + "/no-bus");
  AppState state;
  shell::CommandWorker worker(state);
  shell::GlobalShortcuts shortcuts(state, worker);
  // The portal is looked for off the caller's thread; its absence comes as the answer.
  auto view = state.shortcuts.view();
  for (int i = 0; i < 100 && view["mode"] == "pending"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    view = state.shortcuts.view();
  }
  EXPECT_EQ(view["mode"], "command");
  EXPECT_EQ(view["note"].get<std::string>().find("W sesji Wayland"), 0u) << view.dump();
  EXPECT_NE(view["note"].get<std::string>().find("„ekranolog --toggle”"), std::string::npos);
  EXPECT_EQ(view["problems"], nlohmann::json::object());
}

}  // namespace
