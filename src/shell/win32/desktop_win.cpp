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
#include "recording/app_state.hpp"
#include "recording/controller.hpp"
#include "shell/command_worker.hpp"
#include "shell/desktop.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/http/http_server.hpp"
#include "shell/instance_link.hpp"
#include "shell/page_protocol.hpp"
#include "shell/recording_view.hpp"
#include "shell/win32/tray_win.hpp"
#include "shell/win32/ui_thread_win.hpp"
#include "shell/win32/webview_host.hpp"
#include "shell/win32/window_ops_win.hpp"
#include "sources/ffmpeg.hpp"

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

// The folder WebView2 keeps its profile in, beside the logs.
std::wstring webview_data_dir(const std::string& log_dir) {
  std::string dir = log_dir;
  if (const auto cut = dir.find_last_of('\\'); cut != std::string::npos) dir.resize(cut);
  return widen(dir + "\\WebView2");
}

class Desktop {
 public:
  explicit Desktop(std::unique_ptr<platform::InstanceListener> instance)
      : instance_listener_(std::move(instance)) {}
  int run();

 private:
  [[nodiscard]] std::expected<void, std::string> build_window();
  [[nodiscard]] std::expected<void, std::string> install_logger();
  [[nodiscard]] std::expected<void, std::string> build_tray();
  void start_page();
  void start_fallback(const std::string& reason);
  void open_in_browser();
  void shutdown();

  void show_window();
  // The tray's recording items: the command goes through the worker like the page's.
  void tray_command(const char* command);
  // The tray, and a balloon at the end of a recording started without the window.
  void follow_recording_state(const std::string& json);
  void serve_instance();
  void quit_from_tray();
  void fail(const std::string& message);
  // The one way the program ends: quitting is set, a running recording is finished so its
  // file is playable, and the loop stops with this exit code.
  void end(int exit_code);

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT msg, WPARAM wparam, LPARAM lparam);

  // Start-up order: the shared state, then the command worker, then the window.
  AppState state_;
  CommandWorker worker_{state_};
  HINSTANCE instance_ = ::GetModuleHandleW(nullptr);
  Icon icon_, small_icon_;
  HWND window_ = nullptr;
  std::unique_ptr<win::Win32WindowOperations> window_ops_;
  std::optional<win::WebView2Loader> loader_;
  std::unique_ptr<win::WebViewHost> page_;
  std::unique_ptr<win::Win32Tray> tray_;
  std::string log_dir_;
  // Without the runtime: the page over the loopback bridge.
  std::unique_ptr<HttpBridge> fallback_;
  std::jthread fallback_thread_;
  std::string fallback_url_;
  RuntimeNote runtime_note_;
  int exit_code_ = 0;
  bool ended_ = false;
  uint64_t events_subscription_ = 0;
  uint64_t state_subscription_ = 0;
  RecordingPhase phase_ = RecordingPhase::idle;
  // The running recording began without the window in view (the tray, a hidden or inactive
  // window): its end is told by a balloon.
  bool started_unseen_ = false;
  bool tray_started_ = false;
  std::unique_ptr<platform::InstanceListener> instance_listener_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
};

void fatal_message(const std::string& text) {
  std::fprintf(stderr, "Ekranolog: %s\n", text.c_str());
  ::MessageBoxW(nullptr, widen("Ekranolog: " + text).c_str(), L"Ekranolog", MB_ICONERROR | MB_OK);
}

int Desktop::run() {
  const std::string key = random_key();
  if (key.empty()) {
    fatal_message("brak źródła liczb losowych systemu.");
    return 1;
  }
  if (auto r = build_window(); !r) {
    fatal_message("nie można utworzyć okna: " + r.error());
    shutdown();
    return 1;
  }
  // The page starts loading before the logger and the tray exist.
  if (auto loader = win::WebView2Loader::load()) {
    loader_.emplace(std::move(*loader));
    page_ = std::make_unique<win::WebViewHost>(
        window_, *window_ops_, worker_, key,
        win::WebViewHost::Events{
            .ready = [] { log::info("shell: okno gotowe, strona w WebView2"); },
            .unavailable = [this](const std::string& why) { start_fallback(why); },
            .fatal = [this](const std::string& why) { fail(why); },
        });
    // A recording that ends by itself is told to the page at once. The hop to the window's
    // thread keeps the control's calls there; shutdown() unsubscribes before the page goes.
    events_subscription_ = state_.events.subscribe([this](const std::string& json) {
      if (!win::post_to_ui([this, json] {
            if (page_ && !ended_) page_->push_event(json);
          }))
        log::error("shell: nie można przekazać zdarzenia stronie");
    });
  }
  if (auto r = install_logger(); !r) {
    fatal_message("nie można uruchomić logowania: " + r.error());
    shutdown();
    return 1;
  }
  state_.encoders.start_background(sources::ffmpeg_path());
  start_recovery(state_);
  if (auto r = build_tray(); !r) {
    log::error("tray: {}", r.error());
    fatal_message("nie można utworzyć ikony w zasobniku: " + r.error());
    shutdown();
    return 1;
  }
  if (page_) {
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::SetForegroundWindow(window_);
    page_->start(*loader_, webview_data_dir(log_dir_));
  } else {
    start_fallback(win::WebView2Loader::load().error());
  }
  serve_instance();
  shortcuts_ = std::make_unique<GlobalShortcuts>(state_, worker_);
  MSG msg;
  while (!ended_ && ::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  shutdown();
  return exit_code_;
}

std::expected<void, std::string> Desktop::build_window() {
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
  return {};
}

std::expected<void, std::string> Desktop::install_logger() {
  auto dir = platform::app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = log::install(*dir); !r) return std::unexpected(r.error());
  log_dir_ = *dir;
  return {};
}

std::expected<void, std::string> Desktop::build_tray() {
  tray_ = std::make_unique<win::Win32Tray>(
      window_, small_icon_.handle,
      win::Win32Tray::Actions{[this] { tray_command("toggle_recording"); },
                              [this] { tray_command("toggle_pause"); }, [this] { show_window(); },
                              [this] { quit_from_tray(); }});
  if (!tray_->add())
    return std::unexpected("Shell_NotifyIconW: " + platform::win::last_error_text());
  log::info("shell: ikona w zasobniku");
  state_subscription_ = state_.events.subscribe([this](const std::string& json) {
    if (json.find(R"("type":"state")") == std::string::npos) return;
    if (!win::post_to_ui([this, json] {
          if (!ended_) follow_recording_state(json);
        }))
      log::error("shell: nie można przekazać stanu nagrywania do zasobnika");
  });
  return {};
}

void Desktop::tray_command(const char* command) {
  if (ended_) return;
  log::info("shell: {} z zasobnika", command);
  if (std::string_view(command) == "toggle_recording" && phase_ == RecordingPhase::idle)
    tray_started_ = true;
  const bool submitted =
      worker_.submit(command, nlohmann::json::object(), [this](bridge::Answer answer) {
        if (answer.ok) return;
        // Nothing changed, so no state says it: the user hears of it here.
        (void)win::post_to_ui([this, text = std::move(answer.body)] {
          if (ended_) return;
          tray_started_ = false;
          log::warn("shell: polecenie z zasobnika nie powiodło się: {}", text);
          if (tray_) (void)tray_->balloon("Ekranolog", text, "");
        });
      });
  if (!submitted) tray_started_ = false;
}

void Desktop::follow_recording_state(const std::string& json) {
  const auto event = parse_state_event(json);
  if (!event) return;
  if (tray_) tray_->show_state(event->phase, event->seconds);
  if (phase_ == RecordingPhase::idle && event->phase != RecordingPhase::idle) {
    // The page in a browser (no runtime) is never the window in view.
    const bool seen = !fallback_ && ::IsWindowVisible(window_) &&
                      ::GetForegroundWindow() == window_ && !tray_started_;
    started_unseen_ = !seen;
    tray_started_ = false;
  } else if (event->phase == RecordingPhase::idle && phase_ != RecordingPhase::idle) {
    if (started_unseen_ && tray_) {
      const auto notice = end_notice(*event);
      const bool shown = tray_->balloon(notice.summary, notice.body, notice.folder);
      log::info("shell: powiadomienie w zasobniku{}: {}", shown ? "" : " odrzucone",
                notice.summary);
    }
    started_unseen_ = false;
  }
  phase_ = event->phase;
}

void Desktop::start_fallback(const std::string& reason) {
  if (fallback_ || ended_) return;
  if (page_) page_->close();
  ::ShowWindow(window_, SW_HIDE);
  log::warn("shell: brak środowiska WebView2 ({}); strona programu w przeglądarce", reason);
  fallback_ = std::make_unique<HttpBridge>(state_, ServeOptions{});
  if (auto r = fallback_->bind(); !r) {
    fallback_.reset();
    fail("nie można udostępnić strony w przeglądarce: " + r.error());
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

void Desktop::open_in_browser() {
  const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"open", widen(fallback_url_).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) log::warn("shell: przeglądarka się nie otworzyła (kod {})", result);
}

// Show, leave the minimised state, take the focus: each asked for on its own.
void Desktop::show_window() {
  if (ended_) return;
  if (fallback_) {
    open_in_browser();
    return;
  }
  ::ShowWindow(window_, SW_SHOW);
  if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
  ::SetForegroundWindow(window_);
}

// `ekranolog --toggle` and the others, and a second start, from here on.
void Desktop::serve_instance() {
  if (!instance_listener_) return;
  instance_server_ = std::make_unique<InstanceServer>(
      std::move(instance_listener_), state_, worker_, [this](std::function<void(bool)> done) {
        return win::post_to_ui([this, done = std::move(done)] {
          const bool can = !ended_;
          if (can) show_window();
          done(can);
        });
      });
}

void Desktop::quit_from_tray() {
  if (ended_) return;
  log::info("shell: zamykanie z zasobnika");
  end(0);
}

void Desktop::fail(const std::string& message) {
  std::fprintf(stderr, "Ekranolog: %s\n", message.c_str());
  log::error("shell: {}", message);
  end(1);
}

void Desktop::end(int exit_code) {
  if (ended_) return;
  {
    std::lock_guard lock(state_.quit_mutex);
    state_.quitting = true;
  }
  if (page_) page_->close();
  // Blocks the window's thread until every FFmpeg has finished its file; accepted, the
  // program is ending.
  stop_all_for_exit(state_);
  ended_ = true;
  exit_code_ = exit_code;
  ::PostQuitMessage(exit_code);
}

void Desktop::shutdown() {
  ended_ = true;
  // After this no event is posted; those already posted run below or find ended_ set.
  state_.events.unsubscribe(events_subscription_);
  state_.events.unsubscribe(state_subscription_);
  instance_server_.reset();  // before the worker: it may wait for the worker's answer
  shortcuts_.reset();
  worker_.stop();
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

LRESULT CALLBACK Desktop::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Desktop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self || !self->window_) {
    if (self && msg == win::kRunTaskMessage) win::run_posted_task(lparam);
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
  return self->on_message(msg, wparam, lparam);
}

LRESULT Desktop::on_message(UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == win::taskbar_created_message() && msg != 0) {
    if (tray_) tray_->on_taskbar_created();
    return 0;
  }
  switch (msg) {
    case WM_CLOSE: {
      bool quitting = false;
      {
        std::lock_guard lock(state_.quit_mutex);
        quitting = state_.quitting;
      }
      if (!quitting) {
        // Closing only hides: a recording goes on and the tray brings the window back.
        ::ShowWindow(window_, SW_HIDE);
        return 0;
      }
      end(exit_code_);
      return 0;  // the window itself is taken down by shutdown()
    }
    case WM_ENDSESSION:
      // Logging off or shutting down ends the program like "Zamknij", so a running recording
      // is finished rather than cut off.
      if (wparam) quit_from_tray();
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
    auto desktop = std::make_unique<Desktop>(std::move(claim.listener));
    if (!claim.error.empty())
      std::fprintf(stderr, "Ekranolog: polecenia z wiersza poleceń nie będą działać: %s\n",
                   claim.error.c_str());
    code = desktop->run();
  }
  if (SUCCEEDED(com)) ::CoUninitialize();
  return code;
}

}  // namespace ekr::shell
