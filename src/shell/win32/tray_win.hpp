#pragma once
// The notification-area icon with its two-item menu, owned by the main window.
#include <windows.h>

#include <functional>

namespace ekr::shell::win {

class Win32Tray {
 public:
  struct Actions {
    std::function<void()> show;  // "Pokaż Ekranolog" and a left click
    std::function<void()> quit;  // "Zamknij"
  };
  // The icon's messages arrive at `window` as kTrayMessage; the window procedure passes them,
  // and the shell's "TaskbarCreated", to this object.
  Win32Tray(HWND window, HICON icon, Actions actions);
  ~Win32Tray();
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  // Adds the icon to the notification area; false when the shell refused it.
  [[nodiscard]] bool add();
  // The icon's own message: a left button release shows the window, and left and right
  // releases open the menu.
  void on_message(LPARAM lparam);
  // Explorer came back: the icon is added again.
  void on_taskbar_created();

  static constexpr UINT kTrayMessage = WM_APP + 2;

 private:
  void open_menu();

  HWND window_;
  HICON icon_;
  Actions actions_;
  bool added_ = false;
};

// The message Explorer broadcasts when the taskbar (re)appears.
UINT taskbar_created_message();

}  // namespace ekr::shell::win
