#pragma once
// The notification-area icon with its menu (start/stop, pause/resume while recording, show,
// quit), owned by the main window. The icon and its tooltip show the recording's state, and
// a balloon can name a finished recording (a click on it opens its folder).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "shell/recording_view.hpp"

namespace ekr::shell::win {

class Win32Tray {
 public:
  using Actions = TrayActions;
  // The icon's messages arrive at `window` as kTrayMessage; the window procedure passes them,
  // and the shell's "TaskbarCreated", to this object.
  Win32Tray(HWND window, HICON icon, Actions actions);
  ~Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  // Adds the icon to the notification area; false when the shell refused it.
  [[nodiscard]] bool add();
  // The icon's own message: a left button release shows the window, and left and right
  // releases open the menu; a click on the balloon opens its folder.
  void on_message(LPARAM lparam);
  // Explorer came back: the icon is added again.
  void on_taskbar_created();
  // The menu, icon and tooltip for the recording's state; the tooltip's time then goes on by
  // itself while recording. Window thread.
  void show_state(RecordingPhase phase, uint64_t seconds);
  // A balloon from the icon; `folder` ("" for none) is opened by a click on it. False when
  // the shell refused it.
  bool balloon(const std::string& title, const std::string& text, const std::string& folder);

  static constexpr UINT kTrayMessage = WM_APP + 2;

 private:
  void open_menu();
  void update_icon();
  static void CALLBACK on_timer(HWND, UINT, UINT_PTR id, DWORD);

  HWND window_;
  HICON icon_;
  HICON recording_icon_ = nullptr;
  HICON paused_icon_ = nullptr;
  Actions actions_;
  bool added_ = false;
  RecordedClock clock_;
  bool ticking_ = false;
  std::string balloon_folder_;
};

// The message Explorer broadcasts when the taskbar (re)appears.
UINT taskbar_created_message();

}  // namespace ekr::shell::win
