// Monitors and top-level windows from the Win32 window manager.
#include <windows.h>

#include <vector>

#include "platform/display.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

namespace {

// GetDpiForMonitor lives in shcore.dll (Windows 8.1 and later): loaded when present.
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
GetDpiForMonitorFn dpi_function() {
  static const GetDpiForMonitorFn fn = [] {
    // The library is never unloaded, so the pointer stays valid for the life of the process. The
    // lookup runs once, a failed one included.
    HMODULE shcore = ::LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpiForMonitorFn>(
                        reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  return fn;
}

// 96 DPI counts as 100 %, so 144 DPI gives 1.5. Without the function, or when it fails, the scale
// is 1.0.
double scale_of(HMONITOR m) {
  constexpr int kEffectiveDpi = 0;
  UINT x = 0, y = 0;
  if (auto fn = dpi_function(); fn && SUCCEEDED(fn(m, kEffectiveDpi, &x, &y)) && x > 0)
    return static_cast<double>(x) / 96.0;
  return 1.0;
}

BOOL CALLBACK on_monitor(HMONITOR m, HDC, LPRECT rect, LPARAM user) {
  auto* out = reinterpret_cast<std::vector<RawMonitor>*>(user);
  RawMonitor r;
  // The rectangle from the enumeration serves as a fallback if GetMonitorInfoW fails; the device
  // name then stays empty.
  RECT rc = *rect;
  MONITORINFOEXW info{};
  // The size tells Windows that this is the extended structure; szDevice is filled only then.
  info.cbSize = sizeof info;
  if (::GetMonitorInfoW(m, &info)) {
    r.device_name = win::narrow(info.szDevice);
    rc = info.rcMonitor;
  }
  r.x = rc.left;
  r.y = rc.top;
  // Coordinates may be negative, the differences are not: a monitor from -1920 to 0 is 1920 wide.
  r.width = static_cast<uint32_t>(rc.right - rc.left);
  r.height = static_cast<uint32_t>(rc.bottom - rc.top);
  r.scale = scale_of(m);
  out->push_back(std::move(r));
  return TRUE;
}

std::wstring window_title(HWND w) {
  const int len = ::GetWindowTextLengthW(w);
  if (len <= 0) return {};
  // One more character for the terminating null, which the resize below cuts off again. The title
  // can change between the two calls, so the count actually copied decides the length.
  std::wstring title(static_cast<std::size_t>(len) + 1, L'\0');
  const int got = ::GetWindowTextW(w, title.data(), len + 1);
  title.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  return title;
}

// DwmGetWindowAttribute lives in dwmapi.dll: loaded when present.
using DwmGetWindowAttributeFn = HRESULT(WINAPI*)(HWND, DWORD, PVOID, DWORD);
DwmGetWindowAttributeFn dwm_attribute_function() {
  static const DwmGetWindowAttributeFn fn = [] {
    HMODULE dwm = ::LoadLibraryW(L"dwmapi.dll");
    return dwm ? reinterpret_cast<DwmGetWindowAttributeFn>(
                     reinterpret_cast<void*>(::GetProcAddress(dwm, "DwmGetWindowAttribute")))
               : nullptr;
  }();
  return fn;
}

// Cloaked windows (other virtual desktops, suspended store apps) are "visible" but unseen.
bool cloaked(HWND w) {
  constexpr DWORD kDwmwaCloaked = 14;
  DWORD value = 0;
  auto fn = dwm_attribute_function();
  // If the function is absent or the call fails, the window counts as not cloaked and stays in the
  // list.
  return fn && SUCCEEDED(fn(w, kDwmwaCloaked, &value, sizeof value)) && value != 0;
}

// Returns TRUE for skipped windows too, because FALSE would end the whole enumeration.
BOOL CALLBACK on_window(HWND w, LPARAM user) {
  if (!::IsWindowVisible(w)) return TRUE;
  // Tool windows (palettes, tray helpers) are not what a user means by a window.
  if (::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) return TRUE;
  if (cloaked(w)) return TRUE;
  DWORD pid = 0;
  std::optional<uint32_t> owner;
  // A thread id of 0 means the call failed, and the owner stays unset.
  if (::GetWindowThreadProcessId(w, &pid) != 0) owner = pid;
  reinterpret_cast<std::vector<RawWindow>*>(user)->push_back(
      RawWindow{win::narrow(window_title(w)), reinterpret_cast<uint64_t>(w), owner});
  return TRUE;
}

}  // namespace

std::optional<RawMonitorList> read_monitors() {
  RawMonitorList list;
  if (!::EnumDisplayMonitors(nullptr, nullptr, on_monitor,
                             reinterpret_cast<LPARAM>(&list.monitors)))
    return std::nullopt;
  // The primary monitor's top left corner is the origin of the virtual desktop, so the point (0,
  // 0) finds it. If its details cannot be read, primary_origin stays unset and the list is still
  // returned.
  const POINT origin{0, 0};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (HMONITOR primary = ::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
      primary && ::GetMonitorInfoW(primary, &info))
    list.primary_origin = std::pair{static_cast<int32_t>(info.rcMonitor.left),
                                    static_cast<int32_t>(info.rcMonitor.top)};
  return list;
}

std::vector<RawWindow> read_windows() {
  std::vector<RawWindow> out;
  ::EnumWindows(on_window, reinterpret_cast<LPARAM>(&out));
  return out;
}

}  // namespace ekr::platform
