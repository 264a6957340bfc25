// The Windows desktop: one window with the page in a WebView2 control, and the tray icon that
// brings it back and quits. Without the WebView2 runtime the same page is served on the
// loopback bridge and opened in the default browser, the tray still there.
#include <windows.h>
//
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/logger.hpp"
#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"
#include "shell/desktop.hpp"
#include "shell/desktop_app.hpp"
#include "shell/http/http_server.hpp"
#include "shell/instance_link.hpp"
#include "shell/recording_view.hpp"
#include "shell/win32/tray_win.hpp"
#include "shell/win32/ui_thread_win.hpp"
#include "shell/win32/webview_host.hpp"
#include "shell/win32/window_ops_win.hpp"

namespace ekr::shell {

namespace {

using platform::win::narrow;
using platform::win::widen;

constexpr wchar_t kWindowClass[] = L"EkranologMain";
constexpr int kWidth = 440, kHeight = 660, kMinWidth = 380, kMinHeight = 560;
constexpr int kAppIcon = 32512;

constexpr const wchar_t* kRuntimeNote =
    L"Brakuje środowiska Microsoft Edge WebView2 Runtime, w którym Ekranolog wyświetla swoje "
    L"okno.\n\n"
    L"Zainstaluj je ze strony Microsoftu: developer.microsoft.com/microsoft-edge/webview2 "
    L"(\u201eEvergreen Standalone Installer\u201d, x64), a potem uruchom Ekranolog ponownie.\n\n"
    L"Do tego czasu Ekranolog działa w przeglądarce: strona programu otworzyła się w "
    L"domyślnej przeglądarce. Ikona Ekranologu w zasobniku otwiera ją ponownie "
    L"(\u201ePokaż Ekranolog\u201d) i zamyka program (\u201eZamknij\u201d).";

// The note about the missing runtime, shown from a thread of its own: a message box's modal
// loop on the window's thread holds up the tray menu (Wine's does), and the tray is how the
// user reopens the page while the note waits to be read.
class RuntimeNote {
 public:
  RuntimeNote() = default;
  RuntimeNote(const RuntimeNote&) = delete;
  RuntimeNote& operator=(const RuntimeNote&) = delete;
  ~RuntimeNote() { close(); }

  void show() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this] {
      thread_id_.store(::GetCurrentThreadId());
      ::MessageBoxW(nullptr, kRuntimeNote, L"Ekranolog", MB_ICONWARNING | MB_OK | MB_SETFOREGROUND);
      done_.store(true);
    });
  }

  // Takes the note down if it is still open: the program is ending. WM_QUIT ends a message
  // box's loop even when it arrives before the box is up; it is posted until the thread has a
  // queue and the box has gone.
  void close() {
    if (!thread_.joinable()) return;
    while (!done_.load()) {
      if (const DWORD id = thread_id_.load()) ::PostThreadMessageW(id, WM_QUIT, 0, 0);
      ::Sleep(20);
    }
    thread_.join();
  }

 private:
  std::jthread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<bool> done_{false};
};

// An icon loaded from our resources, destroyed with its owner.
struct Icon {
  HICON handle = nullptr;
  Icon() = default;
  explicit Icon(HICON h) : handle(h) {}
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  ~Icon() {
    if (handle) ::DestroyIcon(handle);
  }
};

HICON load_app_icon(HINSTANCE inst, int size_metric) {
  const int side = ::GetSystemMetrics(size_metric);
  return static_cast<HICON>(
      ::LoadImageW(inst, MAKEINTRESOURCEW(kAppIcon), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

// The folder WebView2 keeps its profile in, beside the logs. Asked after the log folder was
// made, so the data folder is known and exists.
std::wstring webview_data_dir() {
  const auto data = platform::app_data_dir();
  return data ? widen(*data + "\\WebView2") : std::wstring();
}

void fatal_message(const std::string& text) {
  std::fprintf(stderr, "Ekranolog: %s\n", text.c_str());
  ::MessageBoxW(nullptr, widen("Ekranolog: " + text).c_str(), L"Ekranolog", MB_ICONERROR | MB_OK);
}

// The Win32 desktop: the window with the page in WebView2 (or, without the runtime, in the
// default browser over the loopback bridge), and the tray icon with its balloons.
class Win32Desktop final : public WindowHost {
 public:
  explicit Win32Desktop(std::unique_ptr<platform::InstanceListener> instance)
      : app_(*this, std::move(instance)) {}
  Win32Desktop(const Win32Desktop&) = delete;
  Win32Desktop& operator=(const Win32Desktop&) = delete;

  int run() { return app_.run(); }

  std::expected<void, std::string> build_window() override;
  void logging_started(const std::string&) override {}
  std::expected<void, std::string> build_tray() override;
  std::expected<void, std::string> open() override;
  void run_loop() override;
  void stop_loop(int exit_code) override { ::PostQuitMessage(exit_code); }
  void release_worker() override {}
  void take_down() override;
  void report_failed_start(const std::string& text) override { fatal_message(text); }

  bool post_to_ui(std::move_only_function<void()> fn) override {
    return win::post_to_ui(std::move(fn));
  }
  // The page in a browser (no runtime) is never the window in view.
  bool window_in_view() override {
    return !fallback_ && ::IsWindowVisible(window_) && ::GetForegroundWindow() == window_;
  }
  void push_event(const std::string& json) override {
    if (page_) page_->push_event(json);
  }
  void show_state(RecordingPhase phase, uint64_t seconds) override {
    if (tray_) tray_->show_state(phase, seconds);
  }
  void tell_failed_command(const std::string& text) override {
    if (tray_) (void)tray_->balloon("Ekranolog", text, "");
  }
  void tell_end(const EndNotice& notice) override;
  void show_window() override;
  void close_page() override {
    if (page_) page_->close();
  }
  bool tray_shown() override { return tray_ != nullptr; }
  void hide_window() override { ::ShowWindow(window_, SW_HIDE); }
  void minimise_window() override { ::ShowWindow(window_, SW_MINIMIZE); }

 private:
  void start_fallback(const std::string& reason);
  void open_in_browser();

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT msg, WPARAM wparam, LPARAM lparam);

  // First: the state and the worker outlive everything below that uses them.
  DesktopApp app_;
  HINSTANCE instance_ = ::GetModuleHandleW(nullptr);
  Icon icon_, small_icon_;
  HWND window_ = nullptr;
  std::unique_ptr<win::Win32WindowOperations> window_ops_;
  std::optional<win::WebView2Loader> loader_;
  std::unique_ptr<win::WebViewHost> page_;
  std::unique_ptr<win::Win32Tray> tray_;
  // Without the runtime: the page over the loopback bridge.
  std::unique_ptr<HttpBridge> fallback_;
  std::jthread fallback_thread_;
  std::string fallback_url_;
  RuntimeNote runtime_note_;
};

std::expected<void, std::string> Win32Desktop::build_window() {
  icon_.handle = load_app_icon(instance_, SM_CXICON);
  small_icon_.handle = load_app_icon(instance_, SM_CXSMICON);
  if (!icon_.handle || !small_icon_.handle) return std::unexpected("default icon missing");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.hInstance = instance_;
  wc.hIcon = icon_.handle;
  wc.hIconSm = small_icon_.handle;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kWindowClass;
  if (!::RegisterClassExW(&wc)) return std::unexpected(platform::win::last_error_text());

  // Created hidden: the close handler and the size rules are in place before it shows.
  window_ = ::CreateWindowExW(0, kWindowClass, L"Ekranolog", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              instance_, this);
  if (!window_) return std::unexpected(platform::win::last_error_text());
  win::set_ui_window(window_);
  window_ops_ = std::make_unique<win::Win32WindowOperations>(window_, kMinWidth, kMinHeight);
  window_ops_->set_size(kWidth, kHeight);
  window_ops_->center();
  // The page starts loading before the logger and the tray exist.
  if (auto loader = win::WebView2Loader::load()) {
    loader_.emplace(std::move(*loader));
    page_ = std::make_unique<win::WebViewHost>(
        window_, *window_ops_, app_.worker(), app_.key(),
        win::WebViewHost::Events{
            .ready = [] { log::info("shell: okno gotowe, strona w WebView2"); },
            .unavailable = [this](const std::string& why) { start_fallback(why); },
            .fatal = [this](const std::string& why) { app_.fail(why); },
        });
  }
  return {};
}

std::expected<void, std::string> Win32Desktop::build_tray() {
  tray_ = std::make_unique<win::Win32Tray>(
      window_, small_icon_.handle,
      win::Win32Tray::Actions{.record = [this] { app_.tray_command("toggle_recording"); },
                              .pause = [this] { app_.tray_command("toggle_pause"); },
                              .show = [this] { show_window(); },
                              .quit = [this] { app_.quit(); },
                              // Explorer tells of a new taskbar, and the icon is added to it
                              // again: the icon is never lost for good.
                              .lost = {}});
  if (!tray_->add())
    return std::unexpected("Shell_NotifyIconW: " + platform::win::last_error_text());
  log::info("shell: ikona w zasobniku");
  return {};
}

std::expected<void, std::string> Win32Desktop::open() {
  if (page_) {
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::SetForegroundWindow(window_);
    page_->start(*loader_, webview_data_dir());
  } else {
    start_fallback(win::WebView2Loader::load().error());
  }
  return {};
}

void Win32Desktop::run_loop() {
  MSG msg;
  while (!app_.ended() && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void Win32Desktop::tell_end(const EndNotice& notice) {
  if (!tray_) return;
  const bool shown = tray_->balloon(notice.summary, notice.body, notice.folder);
  log::info("shell: powiadomienie w zasobniku{}: {}", shown ? "" : " odrzucone", notice.summary);
}

void Win32Desktop::start_fallback(const std::string& reason) {
  if (fallback_ || app_.ended()) return;
  if (page_) page_->close();
  ::ShowWindow(window_, SW_HIDE);
  log::warn("shell: brak środowiska WebView2 ({}); strona programu w przeglądarce", reason);
  fallback_ = std::make_unique<HttpBridge>(app_.state(), ServeOptions{});
  if (auto r = fallback_->bind(); !r) {
    fallback_.reset();
    app_.fail("nie można udostępnić strony w przeglądarce: " + r.error());
    return;
  }
  fallback_url_ = fallback_->url();
  fallback_thread_ = std::jthread([bridge = fallback_.get()] { bridge->run(); });
  log::info("shell: strona programu na 127.0.0.1:{}", fallback_->port());
  // The address carries the token: only for whoever started us, never in the log.
  std::printf("%s\n", fallback_url_.c_str());
  std::fflush(stdout);
  open_in_browser();
  runtime_note_.show();
}

void Win32Desktop::open_in_browser() {
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", widen(fallback_url_).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) log::warn("shell: przeglądarka się nie otworzyła (kod {})", result);
}

// Show, leave the minimised state, take the focus: each asked for on its own.
void Win32Desktop::show_window() {
  if (app_.ended()) return;
  if (fallback_) {
    open_in_browser();
    return;
  }
  ::ShowWindow(window_, SW_SHOW);
  if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
  ::SetForegroundWindow(window_);
}

void Win32Desktop::take_down() {
  // Answers already posted for the page are delivered (or dropped) while it still exists.
  if (window_) win::run_pending_tasks(window_);
  win::set_ui_window(nullptr);
  runtime_note_.close();
  if (fallback_) {
    fallback_->stop();
    if (fallback_thread_.joinable()) fallback_thread_.join();
    fallback_.reset();
  }
  tray_.reset();
  page_.reset();
  if (window_) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
    window_ = nullptr;
  }
  window_ops_.reset();
  loader_.reset();
}

LRESULT CALLBACK Win32Desktop::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Desktop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->window_) {
    if (self && msg == win::kRunTaskMessage) win::run_posted_task(lparam);
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  return self->on_message(msg, wparam, lparam);
}

LRESULT Win32Desktop::on_message(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == win::taskbar_created_message() && msg != 0) {
    if (tray_) tray_->on_taskbar_created();
    return 0;
  }
  switch (msg) {
    case WM_CLOSE:
      app_.close_requested();
      return 0;  // the window itself is taken down by take_down()
    case WM_ENDSESSION:
      // Logging off or shutting down ends the program like "Zamknij", so a running recording
      // is finished rather than cut off.
      if (wparam) app_.quit();
      return 0;
    case WM_SIZE:
      if (page_) page_->fit();
      return 0;
    case WM_GETMINMAXINFO:
      if (window_ops_)
        reinterpret_cast<MINMAXINFO*>(lparam)->ptMinTrackSize = window_ops_->min_track_size();
      return 0;
    case WM_DPICHANGED: {
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case win::kRunTaskMessage:
      win::run_posted_task(lparam);
      return 0;
    case win::Win32Tray::kTrayMessage:
      if (tray_) tray_->on_message(lparam);
      return 0;
    default:
      return ::DefWindowProcW(window_, msg, wparam, lparam);
  }
}

}  // namespace

int run_desktop(int, char**) {
  // A second start shows the first one's window and ends.
  auto claim = claim_or_show_running();
  if (claim.exit_code) return *claim.exit_code;
  // WebView2 lives in a single-threaded apartment on the window's thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int code = 0;
  {
    auto desktop = std::make_unique<Win32Desktop>(std::move(claim.listener));
    if (!claim.error.empty())
      std::fprintf(stderr, "Ekranolog: polecenia z wiersza poleceń nie będą działać: %s\n",
                   claim.error.c_str());
    code = desktop->run();
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return code;
}

}  // namespace ekr::shell
