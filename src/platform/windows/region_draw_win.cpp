// The region selection on Windows: a topmost layered window over the virtual screen that
// dims the desktop, leaves the dragged rectangle clear, outlines it and shows its size.
#include <windows.h>
//
#include <windowsx.h>

#include <algorithm>
#include <string>

#include "platform/region_draw.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {
namespace {

constexpr wchar_t kClassName[] = L"EkranologRegionSelection";
// Painted in this colour, a pixel is left out of the window: the selection shows the desktop
// undimmed. No other part of the overlay uses it.
constexpr COLORREF kClearKey = RGB(255, 0, 254);
// Its channels differ from `kClearKey`, so the outline stays a visible part of the window.
constexpr COLORREF kOutline = RGB(51, 140, 255);
// Out of 255: the black fill covers the desktop at about 43 percent, leaving roughly 57 percent of
// its brightness.
constexpr BYTE kDimAlpha = 110;

// Owned by `draw_region` on its stack and changed by the window procedure through a pointer kept
// in the window. The points are client coordinates, counted from the top left of the virtual
// screen.
struct Selection {
  POINT a{}, b{};
  bool dragging = false;
  bool has_rect = false;
  bool done = false;
  bool accepted = false;
};

// Lets a drag run in any direction: from (300, 200) to (100, 50) it gives left 100, top 50, right
// 300, bottom 200. Right and bottom are exclusive, so that is 200 by 150 pixels.
RECT normalised(const Selection& s) {
  return {std::min(s.a.x, s.b.x), std::min(s.a.y, s.b.y), std::max(s.a.x, s.b.x),
          std::max(s.a.y, s.b.y)};
}

// Records the outcome but leaves the window for `draw_region` to destroy. Accepting without a
// rectangle counts as cancelling, so a plain click selects nothing.
void finish(HWND hwnd, Selection& s, bool accept) {
  s.accepted = accept && s.has_rect;
  s.done = true;
  // Escape or a right click can end the selection in the middle of a drag, while the mouse is
  // still captured.
  if (::GetCapture() == hwnd) ::ReleaseCapture();
  ::PostMessageW(hwnd, WM_NULL, 0, 0);  // wakes the loop, which then sees `done`
}

void paint(HWND hwnd, const Selection& s) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  RECT client;
  ::GetClientRect(hwnd, &client);
  // Drawn off screen first: a drag repaints often and must not flicker.
  HDC mem = ::CreateCompatibleDC(dc);
  HBITMAP bmp = ::CreateCompatibleBitmap(dc, client.right, client.bottom);
  // Kept so that it can be put back at the end: GDI will not delete a bitmap that is still
  // selected into a device context.
  HGDIOBJ old_bmp = ::SelectObject(mem, bmp);
  HBRUSH dim = ::CreateSolidBrush(RGB(0, 0, 0));
  ::FillRect(mem, &client, dim);
  ::DeleteObject(dim);
  if (s.has_rect) {
    const RECT r = normalised(s);
    HBRUSH clear = ::CreateSolidBrush(kClearKey);
    ::FillRect(mem, &r, clear);
    ::DeleteObject(clear);
    // The outline lies outside the rectangle: the recording never shows it.
    HBRUSH outline = ::CreateSolidBrush(kOutline);
    // `FrameRect` draws a line one pixel thick just inside the rectangle it gets. With `r.left` at
    // 100, the two frames fill columns 98 and 99 and leave 100 clear.
    const RECT around{r.left - 2, r.top - 2, r.right + 2, r.bottom + 2};
    ::FrameRect(mem, &around, outline);
    const RECT inner{r.left - 1, r.top - 1, r.right + 1, r.bottom + 1};
    ::FrameRect(mem, &inner, outline);
    ::DeleteObject(outline);
    const std::wstring size =
        std::to_wstring(r.right - r.left) + L" \u00d7 " + std::to_wstring(r.bottom - r.top);
    ::SetBkMode(mem, OPAQUE);
    ::SetBkColor(mem, RGB(20, 20, 20));
    ::SetTextColor(mem, RGB(255, 255, 255));
    // The label goes above the rectangle if there is room, else below it: top 30 puts it at 8,
    // while top 10 with bottom 200 puts it at 204.
    const int ty = r.top >= 24 ? r.top - 22 : r.bottom + 4;
    ::TextOutW(mem, r.left, ty, size.c_str(), static_cast<int>(size.size()));
  }
  ::BitBlt(dc, 0, 0, client.right, client.bottom, mem, 0, 0, SRCCOPY);
  ::SelectObject(mem, old_bmp);
  ::DeleteObject(bmp);
  ::DeleteDC(mem);
  ::EndPaint(hwnd, &ps);
}

LRESULT CALLBACK selection_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The pointer given to `CreateWindowExW` arrives here and is stored for later messages. This
  // message still reaches the default handler below, whose result lets creation continue.
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* s = reinterpret_cast<Selection*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, when no pointer is stored yet.
  if (!s) return ::DefWindowProcW(hwnd, msg, wp, lp);
  // Meaningful for mouse messages alone. The macros keep the sign, as a captured drag can report
  // positions outside the window.
  const POINT at{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  switch (msg) {
    case WM_LBUTTONDOWN:
      s->a = s->b = at;
      s->dragging = true;
      s->has_rect = false;
      ::SetCapture(hwnd);
      ::InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_MOUSEMOVE:
      if (s->dragging) {
        s->b = at;
        // Both sides must be non-zero: a drag from (10, 10) to (50, 10) is a line and gives no
        // rectangle.
        s->has_rect = s->a.x != s->b.x && s->a.y != s->b.y;
        ::InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_LBUTTONUP:
      if (s->dragging) {
        s->b = at;
        s->dragging = false;
        s->has_rect = s->a.x != s->b.x && s->a.y != s->b.y;
        finish(hwnd, *s, true);
      }
      return 0;
    case WM_RBUTTONDOWN:
      finish(hwnd, *s, false);
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) finish(hwnd, *s, false);
      // Enter also works during a drag and takes the rectangle as it stands; without one it is
      // ignored.
      if (wp == VK_RETURN && s->has_rect) finish(hwnd, *s, true);
      return 0;
    case WM_SETCURSOR:
      ::SetCursor(::LoadCursorW(nullptr, IDC_CROSS));
      return TRUE;
    // Claims the background is erased, since `paint` covers the whole client area itself.
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint(hwnd, *s);
      return 0;
    // The default handler would destroy the window here, while `draw_region` still expects to do
    // that after its loop.
    case WM_CLOSE:
      finish(hwnd, *s, false);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Physical pixels whatever the process declared: the rectangle must be the one recorded.
class PerMonitorDpi {
 public:
  PerMonitorDpi() {
    using SetFn = HANDLE(WINAPI*)(HANDLE);
    // Looked up at run time because older Windows lacks the function; the object then changes
    // nothing.
    if (HMODULE user = ::GetModuleHandleW(L"user32.dll"))
      set_ = reinterpret_cast<SetFn>(
          reinterpret_cast<void*>(::GetProcAddress(user, "SetThreadDpiAwarenessContext")));
    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
    if (set_) previous_ = set_(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  }
  ~PerMonitorDpi() {
    if (set_ && previous_) set_(previous_);
  }
  // A copy would restore the previous context a second time.
  PerMonitorDpi(const PerMonitorDpi&) = delete;
  PerMonitorDpi& operator=(const PerMonitorDpi&) = delete;

 private:
  HANDLE(WINAPI* set_)(HANDLE) = nullptr;
  HANDLE previous_ = nullptr;
};

}  // namespace

// Blocks in a message loop of its own until the selection ends. An empty optional means cancelled;
// an error means the class or window could not be created.
std::expected<std::optional<DrawnRect>, std::string> draw_region() {
  // Must come before the metrics and the window, which both depend on the thread's DPI context.
  PerMonitorDpi dpi;
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = selection_proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_CROSS);
  wc.lpszClassName = kClassName;
  // The class stays registered after a call, so a later call finds it already there.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return std::unexpected("RegisterClassExW: " + win::last_error_text());

  // Left and top are negative when a monitor lies left of or above the primary one.
  const int left = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  Selection s;
  HWND hwnd = ::CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClassName,
                                L"Ekranolog \u2014 zaznacz obszar", WS_POPUP, left, top, width,
                                height, nullptr, nullptr, instance, &s);
  if (!hwnd) return std::unexpected("CreateWindowExW: " + win::last_error_text());
  ::SetLayeredWindowAttributes(hwnd, kClearKey, kDimAlpha, LWA_COLORKEY | LWA_ALPHA);
  ::ShowWindow(hwnd, SW_SHOW);
  ::SetForegroundWindow(hwnd);
  ::SetFocus(hwnd);

  MSG msg;
  while (!s.done) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    // Zero is WM_QUIT and -1 an error; either way the selection ends as cancelled.
    if (got <= 0) {
      if (got == 0) ::PostQuitMessage(static_cast<int>(msg.wParam));  // for the outer loop
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::DestroyWindow(hwnd);
  if (!s.accepted) return std::nullopt;
  const RECT r = normalised(s);
  // Client to screen coordinates: with `left` at -1920, a rectangle starting at 100 is reported at
  // -1820.
  return DrawnRect{left + r.left, top + r.top, static_cast<uint32_t>(r.right - r.left),
                   static_cast<uint32_t>(r.bottom - r.top)};
}

bool compositor_has_layer_shell() { return false; }

}  // namespace ekr::platform
