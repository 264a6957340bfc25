#pragma once
// The kept global shortcuts of the desktop program: start/stop and pause from any program,
// each press one call of the command worker, as if the page had made it.
#include <memory>
#include <string>

#include "app/shortcut.hpp"
#include "platform/global_keys.hpp"
#include "recording/app_state.hpp"
#include "shell/command_worker.hpp"

namespace ekr::shell {

// Which command a shortcut's press runs, and the settings key it is kept under.
struct ShortcutAction {
  const char* setting;
  const char* command;
  const char* portal_id;    // its id with the desktop's GlobalShortcuts portal
  const char* description;  // shown there in the desktop's shortcut settings
};
inline constexpr ShortcutAction kShortcutActions[] = {
    {"shortcutToggle", "toggle_recording", "toggle", "Rozpocznij lub zatrzymaj nagrywanie"},
    {"shortcutPause", "toggle_pause", "pause", "Wstrzymaj lub wznów nagrywanie"},
};

inline constexpr const char* kShortcutTaken = "Skrót jest zajęty przez inny program";

// The page's text for a combination that could not be taken.
std::string grab_problem(const platform::GrabError& e);

class GlobalShortcuts {
 public:
  // Takes the kept shortcuts now and after every change of them, until destroyed. In a
  // Wayland session no program may take keys from the others: the desktop binds them
  // through its GlobalShortcuts portal where it has one, else the page says to bind the
  // command line in the desktop's own settings. The desktop's answer comes later (the
  // board then says "pending") and is pushed to the page as a "shortcuts" event.
  GlobalShortcuts(AppState& state, CommandWorker& worker);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

 private:
  ShortcutBoard::Status bind(const Settings& s);
  ShortcutBoard::Status bind_portal(const Settings& s);
  static ShortcutBoard::Status portal_status(
      const std::expected<platform::PortalAnswer, platform::PortalError>& answer);
  void pressed(int id);

  AppState& state_;
  CommandWorker& worker_;
  std::string unavailable_;  // why no key can be taken here, "" when they can
  std::unique_ptr<platform::GlobalKeys> keys_;
  std::unique_ptr<platform::ShortcutPortal> portal_;
  bool bound_once_ = false;  // the first bind is the start's; the board calls it under its lock
};

}  // namespace ekr::shell
