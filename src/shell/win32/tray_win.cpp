/*
 * Keeps one notification-area icon for a window and turns clicks on it into the caller's show and
 * quit actions. add() registers the icon and the message its clicks arrive as, on_message() sorts
 * them, and open_menu() runs the menu and calls the chosen action. Adding and deleting must name
 * the same window and id, so both start from icon_data().
 */
#include "shell/win32/tray_win.hpp"

#include <shellapi.h>

#include <cwchar>
#include <iterator>
#include <utility>

#include "app/logger.hpp"

namespace ekr::shell::win {

namespace {
constexpr UINT kIconId = 1;
constexpr UINT kMenuShow = 1, kMenuQuit = 2;

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}
}  // namespace

UINT taskbar_created_message() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Win32Tray::Win32Tray(HWND window, HICON icon, Actions actions)
    : window_(window), icon_(icon), actions_(std::move(actions)) {}

Win32Tray::~Win32Tray() {
  if (!added_) return;
  auto data = icon_data(window_);
  ::Shell_NotifyIconW(NIM_DELETE, &data);
}

bool Win32Tray::add() {
  auto data = icon_data(window_);
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = icon_;
  // The struct starts zeroed and the last element is never written, so the tip stays terminated.
  std::wcsncpy(data.szTip, L"Ekranolog", std::size(data.szTip) - 1);
  // The result is kept so that the destructor deletes only an icon the shell accepted.
  added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return added_;
}

void Win32Tray::on_taskbar_created() {
  // The old icon went with the old taskbar.
  added_ = false;
  if (!add()) log::warn("shell: ikona w zasobniku nie wróciła po ponownym starcie paska zadań");
}

void Win32Tray::on_message(LPARAM lparam) {
  switch (LOWORD(lparam)) {
    case WM_LBUTTONUP:
      if (actions_.show) actions_.show();
      open_menu();
      break;
    case WM_RBUTTONUP:
      open_menu();
      break;
    default:
      break;  // presses, double clicks, the pointer passing over: nothing
  }
}

void Win32Tray::open_menu() {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  ::AppendMenuW(menu, MF_STRING, kMenuShow, L"Poka\u017c Ekranolog");
  ::AppendMenuW(menu, MF_STRING, kMenuQuit, L"Zamknij");
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when clicking elsewhere.
  ::SetForegroundWindow(window_);
  // TPM_RETURNCMD makes the call wait and return the chosen id, or 0 when the menu is dismissed;
  // the ids start at 1, so 0 runs no action.
  const UINT chosen = static_cast<UINT>(
      ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                         at.x, at.y, window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen == kMenuShow && actions_.show) actions_.show();
  if (chosen == kMenuQuit && actions_.quit) actions_.quit();
}

}  // namespace ekr::shell::win
