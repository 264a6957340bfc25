#pragma once
// The page in the Windows window: a WebView2 control that loads the embedded files from our
// own origin (served from memory), stays on it, and speaks the page protocol with the page's
// bridge through chrome.webview messages.
#include <windows.h>
//
#include <WebView2.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/windows/win_common.hpp"
#include "shell/command_worker.hpp"
#include "shell/page_protocol.hpp"

namespace ekr::shell::win {

// WebView2's loader, taken from the program's own folder only.
class WebView2Loader {
 public:
  using CreateFn =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  // The error says why there is no loader.
  [[nodiscard]] static std::expected<WebView2Loader, std::string> load();
  WebView2Loader(WebView2Loader&& o) noexcept
      : module_(std::exchange(o.module_, nullptr)), create_(o.create_) {}
  WebView2Loader& operator=(WebView2Loader&&) = delete;
  WebView2Loader(const WebView2Loader&) = delete;
  ~WebView2Loader();
  [[nodiscard]] CreateFn create() const { return create_; }

 private:
  WebView2Loader(HMODULE m, CreateFn f) : module_(m), create_(f) {}
  HMODULE module_;
  CreateFn create_;
};

class WebViewHost {
 public:
  struct Events {
    // The control is there and the page is loading.
    std::function<void()> ready;
    // The control could not be made (no runtime, refused): the reason, once, instead of ready.
    std::function<void(const std::string&)> unavailable;
    // The page's browser process is gone: the program cannot go on.
    std::function<void(const std::string&)> fatal;
  };

  WebViewHost(HWND window, WindowOperations& window_ops, CommandWorker& worker, std::string key,
              Events events);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Starts creating the environment and the control; the outcome comes through Events on the
  // window's thread. `user_data` is the folder WebView2 keeps its profile in.
  void start(const WebView2Loader& loader, const std::wstring& user_data);
  // The control follows the window's client area.
  void fit();
  // Drops the control; no command is taken from here on.
  void close();
  // Hands an event the back end pushes (JSON text) to the page's bridge; window's thread.
  void push_event(const std::string& event_json);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The origin the page is served from: a name under .localhost, which never leaves the machine.
inline constexpr std::string_view kAppOrigin = "https://ekranolog.localhost";

}  // namespace ekr::shell::win
