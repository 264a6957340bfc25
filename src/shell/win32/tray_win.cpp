#include "shell/win32/tray_win.hpp"

#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <iterator>
#include <utility>
#include <vector>

#include "app/logger.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::shell::win {

namespace {
constexpr UINT kIconId = 1;
constexpr UINT kMenuRecord = 1, kMenuPause = 2, kMenuShow = 3, kMenuQuit = 4;

NOTIFYICONDATAW icon_data(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

template <std::size_t N>
void copy_text(wchar_t (&to)[N], const std::wstring& from) {
  std::wcsncpy(to, from.c_str(), N - 1);
  to[N - 1] = L'\0';
}

// The icon with the state drawn over its lower right quarter: a red dot while recording,
// two white bars on amber while paused. nullptr when the icon cannot be read.
HICON badged_icon(HICON base, RecordingPhase phase) {
  ICONINFO info{};
  if (!::GetIconInfo(base, &info)) return nullptr;
  BITMAP bm{};
  HICON result = nullptr;
  if (info.hbmColor && ::GetObjectW(info.hbmColor, sizeof bm, &bm) && bm.bmWidth > 0 &&
      bm.bmHeight > 0) {
    const int w = bm.bmWidth, h = bm.bmHeight;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    HDC dc = ::GetDC(nullptr);
    const bool read = ::GetDIBits(dc, info.hbmColor, 0, static_cast<UINT>(h), px.data(), &bi,
                                  DIB_RGB_COLORS) == h;
    if (read) {
      const bool alpha = std::any_of(px.begin(), px.end(), [](uint32_t p) { return p >> 24; });
      // Without an alpha channel the mask says what shows; the badge makes it count.
      if (!alpha)
        for (auto& p : px) p |= 0xff000000u;
      const double r = 0.3 * std::min(w, h), cx = w - r - 0.02 * w, cy = h - r - 0.02 * h;
      const uint32_t fill = phase == RecordingPhase::recording ? 0xffe61a1au : 0xfff2a61au;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
          if (dx * dx + dy * dy > r * r) continue;
          uint32_t c = fill;
          const bool bar = phase == RecordingPhase::paused && std::abs(dy) < 0.5 * r &&
                           ((dx > -0.45 * r && dx < -0.15 * r) || (dx > 0.15 * r && dx < 0.45 * r));
          if (bar || dx * dx + dy * dy > 0.88 * r * r) c = 0xffffffffu;
          px[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
             static_cast<std::size_t>(x)] = c;
        }
      HBITMAP color = ::CreateDIBitmap(dc, &bi.bmiHeader, CBM_INIT, px.data(), &bi, DIB_RGB_COLORS);
      std::vector<uint8_t> zeros(
          static_cast<std::size_t>((w + 15) / 16 * 2) * static_cast<std::size_t>(h), 0);
      HBITMAP mask = ::CreateBitmap(w, h, 1, 1, zeros.data());
      if (color && mask) {
        ICONINFO made{};
        made.fIcon = TRUE;
        made.hbmColor = color;
        made.hbmMask = mask;
        result = ::CreateIconIndirect(&made);
      }
      if (color) ::DeleteObject(color);
      if (mask) ::DeleteObject(mask);
    }
    ::ReleaseDC(nullptr, dc);
  }
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return result;
}

}  // namespace

UINT taskbar_created_message() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

Win32Tray::Win32Tray(HWND window, HICON icon, Actions actions)
    : window_(window), icon_(icon), actions_(std::move(actions)) {
  recording_icon_ = badged_icon(icon_, RecordingPhase::recording);
  paused_icon_ = badged_icon(icon_, RecordingPhase::paused);
}

Win32Tray::~Win32Tray() {
  if (ticking_) ::KillTimer(window_, reinterpret_cast<UINT_PTR>(this));
  if (added_) {
    auto data = icon_data(window_);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (recording_icon_) ::DestroyIcon(recording_icon_);
  if (paused_icon_) ::DestroyIcon(paused_icon_);
}

bool Win32Tray::add() {
  auto data = icon_data(window_);
  data.uFlags = NIF_ICON | NIF_TIP | NIF_MESSAGE;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = icon_;
  copy_text(data.szTip, platform::win::widen(tray_tooltip(clock_.phase(), clock_.seconds())));
  added_ = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (added_ && clock_.phase() != RecordingPhase::idle) update_icon();
  return added_;
}

void Win32Tray::on_taskbar_created() {
  // The old icon went with the old taskbar.
  added_ = false;
  if (!add()) log::warn("shell: ikona w zasobniku nie wróciła po ponownym starcie paska zadań");
}

void Win32Tray::show_state(RecordingPhase phase, uint64_t seconds) {
  clock_.set(phase, seconds);
  update_icon();
  const bool tick = phase == RecordingPhase::recording;
  if (tick && !ticking_)
    ticking_ = ::SetTimer(window_, reinterpret_cast<UINT_PTR>(this), 1000, on_timer) != 0;
  if (!tick && ticking_) {
    ::KillTimer(window_, reinterpret_cast<UINT_PTR>(this));
    ticking_ = false;
  }
}

void CALLBACK Win32Tray::on_timer(HWND, UINT, UINT_PTR id, DWORD) {
  reinterpret_cast<Win32Tray*>(id)->update_icon();
}

void Win32Tray::update_icon() {
  if (!added_) return;
  auto data = icon_data(window_);
  data.uFlags = NIF_ICON | NIF_TIP;
  HICON shown = icon_;
  if (clock_.phase() == RecordingPhase::recording && recording_icon_) shown = recording_icon_;
  if (clock_.phase() == RecordingPhase::paused && paused_icon_) shown = paused_icon_;
  data.hIcon = shown;
  copy_text(data.szTip, platform::win::widen(tray_tooltip(clock_.phase(), clock_.seconds())));
  ::Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool Win32Tray::balloon(const std::string& title, const std::string& text,
                        const std::string& folder) {
  if (!added_) return false;
  auto data = icon_data(window_);
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  copy_text(data.szInfoTitle, platform::win::widen(title));
  copy_text(data.szInfo, platform::win::widen(text));
  balloon_folder_ = folder;
  return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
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
    case NIN_BALLOONUSERCLICK:
      if (!balloon_folder_.empty()) {
        const auto r = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", platform::win::widen(balloon_folder_).c_str(),
                            nullptr, nullptr, SW_SHOWNORMAL));
        if (r <= 32)
          log::warn("shell: nie można otworzyć folderu {} (kod {})", balloon_folder_, r);
        else
          log::info("shell: otwarto folder {}", balloon_folder_);
      }
      break;
    default:
      break;  // presses, double clicks, the pointer passing over: nothing
  }
}

void Win32Tray::open_menu() {
  HMENU menu = ::CreatePopupMenu();
  if (!menu) return;
  const RecordingPhase phase = clock_.phase();
  ::AppendMenuW(menu, MF_STRING, kMenuRecord,
                platform::win::widen(record_item_label(phase)).c_str());
  if (phase != RecordingPhase::idle)
    ::AppendMenuW(menu, MF_STRING, kMenuPause,
                  platform::win::widen(pause_item_label(phase)).c_str());
  ::AppendMenuW(menu, MF_STRING, kMenuShow, L"Poka\u017c Ekranolog");
  ::AppendMenuW(menu, MF_STRING, kMenuQuit, L"Zamknij");
  POINT at{};
  ::GetCursorPos(&at);
  // Without the foreground the menu would not close when clicking elsewhere.
  ::SetForegroundWindow(window_);
  const UINT chosen = static_cast<UINT>(
      ::TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                         at.x, at.y, window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  ::DestroyMenu(menu);
  if (chosen == kMenuRecord && actions_.record) actions_.record();
  if (chosen == kMenuPause && actions_.pause) actions_.pause();
  if (chosen == kMenuShow && actions_.show) actions_.show();
  if (chosen == kMenuQuit && actions_.quit) actions_.quit();
}

}  // namespace ekr::shell::win
