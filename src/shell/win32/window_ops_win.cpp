/*
 * Turns the page's logical client sizes into outer window sizes in pixels, and resizes, limits and
 * centres the window with them. The sizing methods all go through outer_size(), which reads the
 * DPI and styles afresh, so the stored logical minimum follows a change of monitor.
 */
#include "shell/win32/window_ops_win.hpp"

#include <algorithm>

namespace ekr::shell::win {

SIZE Win32WindowOperations::outer_size(int width, int height) const {
  // GetDpiForWindow gives 0 for an invalid window; the floor of 96 keeps the scale at 100% or
  // more. At 144 DPI a width of 800 becomes 1200 pixels, before the frame is added.
  const UINT dpi = std::max(::GetDpiForWindow(window_), 96U);
  RECT r{0, 0, ::MulDiv(width, static_cast<int>(dpi), 96),
         ::MulDiv(height, static_cast<int>(dpi), 96)};
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE));
  ::AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

POINT Win32WindowOperations::min_track_size() const {
  const SIZE s = outer_size(min_width_, min_height_);
  return {s.cx, s.cy};
}

void Win32WindowOperations::set_min_size(int width, int height) {
  min_width_ = width;
  min_height_ = height;
  // A window smaller than its new minimum grows to it.
  RECT r{};
  ::GetWindowRect(window_, &r);
  const SIZE min = outer_size(width, height);
  if (r.right - r.left < min.cx || r.bottom - r.top < min.cy) {
    ::SetWindowPos(window_, nullptr, 0, 0, std::max(r.right - r.left, min.cx),
                   std::max(r.bottom - r.top, min.cy), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void Win32WindowOperations::set_size(int width, int height) {
  const SIZE s = outer_size(width, height);
  ::SetWindowPos(window_, nullptr, 0, 0, s.cx, s.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Centred in the work area of the window's monitor.
void Win32WindowOperations::center() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &info)) return;
  RECT r{};
  ::GetWindowRect(window_, &r);
  const RECT& area = info.rcWork;
  // In a work area 1920 wide, a 1200 window is inset by 360. A 2000 window would get -40, which is
  // held at 0 so its left edge stays visible.
  const int w = r.right - r.left, h = r.bottom - r.top;
  ::SetWindowPos(window_, nullptr, area.left + std::max(0L, (area.right - area.left - w) / 2),
                 area.top + std::max(0L, (area.bottom - area.top - h) / 2), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace ekr::shell::win
