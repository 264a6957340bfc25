#include "app/shortcut.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/settings.hpp"

namespace {

using ekr::parse_shortcut;

TEST(Shortcut, KeptInOneWrittenForm) {
  struct Case {
    const char* typed;
    const char* kept;  // nullptr: refused; "" no shortcut
  } cases[] = {
      {"Ctrl+Shift+F9", "Ctrl+Shift+F9"},
      {"shift+ctrl+f9", "Ctrl+Shift+F9"},
      {"Super+Alt+Shift+Ctrl+PageDown", "Ctrl+Shift+Alt+Super+PageDown"},
      {"Ctrl+a", "Ctrl+A"},
      {"Alt+5", "Alt+5"},
      {"Super+space", "Super+Space"},
      {"F13", "F13"},  // a key no program types with may stand alone
      {"Shift+Print", "Shift+Print"},
      {"F24", "F24"},
      {"", ""},        // no shortcut
      {"A", nullptr},  // would take the letter from every program
      {"Shift+A", nullptr},
      {"Shift+Space", nullptr},
      {"Ctrl+Ctrl+F9", nullptr},
      {"Ctrl+", nullptr},
      {"+F9", nullptr},
      {"Ctrl+Shift", nullptr},
      {"Hyper+F9", nullptr},
      {"Ctrl+F25", nullptr},
      {"Ctrl+F0", nullptr},
      {"Ctrl+F09", nullptr},
      {"Ctrl+Enter", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.typed);
    if (!c.kept) {
      EXPECT_FALSE(r) << c.typed;
      continue;
    }
    ASSERT_TRUE(r) << c.typed << ": " << r.error();
    EXPECT_EQ(*r ? ekr::shortcut_text(**r) : "", c.kept) << c.typed;
  }
}

TEST(Shortcut, SettingsKeepValidCombinationsOnly) {
  ekr::Settings s;
  EXPECT_EQ(s.shortcutToggle, ekr::kDefaultToggleShortcut);
  EXPECT_EQ(s.shortcutPause, ekr::kDefaultPauseShortcut);
  const auto refused =
      ekr::apply_settings_changes(s, {{"shortcutToggle", "alt+shift+f8"}, {"shortcutPause", "Q"}});
  EXPECT_EQ(refused, std::vector<std::string>{"shortcutPause"});
  EXPECT_EQ(s.shortcutToggle, "Shift+Alt+F8");
  EXPECT_EQ(s.shortcutPause, ekr::kDefaultPauseShortcut);
  // Cleared: no shortcut, kept so across a restart.
  ekr::apply_settings_changes(s, {{"shortcutPause", ""}});
  EXPECT_EQ(ekr::settings_from_json(ekr::settings_to_json(s)).shortcutPause, "");
}

// A binder's later word counts only for the newest bind, and not once the binder has let go:
// a desktop's slow answer to an older bind must not cover a newer one.
TEST(Shortcut, ALateAnswerCountsOnlyForTheNewestBind) {
  ekr::ShortcutBoard board;
  const ekr::Settings s;
  std::vector<uint64_t> rounds;
  auto status = [](const char* mode) {
    ekr::ShortcutBoard::Status st;
    st.mode = mode;
    return st;
  };
  board.set_binder(
      [&](const ekr::Settings&) {
        rounds.push_back(board.round());
        return status("pending");
      },
      s);
  board.bind(s);
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_FALSE(board.update(status("portal"), rounds[0]));
  EXPECT_EQ(board.view()["mode"], "pending");
  EXPECT_TRUE(board.update(status("portal"), rounds[1]));
  EXPECT_EQ(board.view()["mode"], "portal");
  board.set_binder({}, s);
  EXPECT_FALSE(board.update(status("command"), rounds[1]));
  EXPECT_EQ(board.view()["mode"], "none");
}

}  // namespace
