#include "shell/win32/webview_host.hpp"

#include <shlwapi.h>

#include <string_view>
#include <utility>

#include "app/logger.hpp"
#include "bridge/embedded.hpp"
#include "shell/ui_thread.hpp"
#include "shell/win32/com_handler.hpp"
#include "shell/win32/ui_thread_win.hpp"

namespace ekr::shell::win {

using platform::win::ComPtr;
using platform::win::CoTaskMem;
using platform::win::hresult_text;
using platform::win::narrow;
using platform::win::widen;

namespace {

// For pointers WebView2 only lends to a callback: takes a reference of its own, so that the
// ComPtr's later release does not drop the lender's. Null gives an empty ComPtr.
template <class T>
ComPtr<T> retain(T* p) {
  ComPtr<T> out;
  if (p) {
    p->AddRef();
    *out.put() = p;
  }
  return out;
}

// For pointers whose reference already belongs to us, such as a new handler: none is added, since
// an extra one would never be released. Borrowed pointers go through retain().
template <class T>
ComPtr<T> adopt(T* p) {
  ComPtr<T> out;
  *out.put() = p;
  return out;
}

// The path of a request to our origin, without query or fragment.
std::string request_path(std::string_view uri) {
  // The caller must have matched the URI to the origin first: the origin is cut off by length
  // alone, and substr throws when the text is shorter. The origin followed by "/a.js?v=2" gives
  // "/a.js", and the bare origin gives "/".
  std::string_view rest = uri.substr(kAppOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace

// The pointer from create() must not be called after this, as the DLL may be unloaded. A
// moved-from loader holds a null module and frees nothing.
WebView2Loader::~WebView2Loader() {
  if (module_) ::FreeLibrary(module_);
}

std::expected<WebView2Loader, std::string> WebView2Loader::load() {
  // Only the copy beside the program: never one found through the search path.
  HMODULE m = ::LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!m) return std::unexpected("WebView2Loader.dll: " + platform::win::last_error_text());
  auto fn = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(::GetProcAddress(m, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!fn) {
    // Read before FreeLibrary, which may overwrite the thread's last error.
    const auto why = platform::win::last_error_text();
    ::FreeLibrary(m);
    return std::unexpected("WebView2Loader.dll: " + why);
  }
  return WebView2Loader(m, fn);
}

// What the callbacks work on. It must stay at one address, because self_ref holds a plain pointer
// to it. Locking a weak reference keeps that pointer alive but not the Impl, so close() and
// destruction belong on the window's thread, where the callbacks run.
struct WebViewHost::Impl {
  HWND window;
  CommandWorker& worker;
  PageProtocol protocol;
  Events events;
  ComPtr<ICoreWebView2Environment> env;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  bool closed = false;
  // Lets answers that arrive after close() find nothing to answer.
  std::shared_ptr<Impl*> self_ref = std::make_shared<Impl*>(this);

  // Declared after protocol on purpose: members initialise in declaration order, so the
  // constructor hands k to protocol before moving it in here. Placed above protocol, this member
  // would leave it a moved-from string.
  std::string key;

  Impl(HWND w, WindowOperations& ops, CommandWorker& wk, std::string k, Events ev)
      : window(w), worker(wk), protocol(k, ops), events(std::move(ev)), key(std::move(k)) {}

  // Handlers outlive nothing of ours: once closed, a late callback finds no one.
  std::weak_ptr<Impl*> weak() const { return self_ref; }

  // Reports a failed start at most once: closed is set before the event is called, so later steps
  // and callbacks return early. The COM objects stay until close() releases them.
  void unavailable(const std::string& why) {
    if (closed) return;
    closed = true;
    if (events.unavailable) events.unavailable(why);
  }

  HRESULT on_environment(HRESULT hr, ICoreWebView2Environment* created) {
    if (closed) return S_OK;
    if (FAILED(hr) || !created) {
      // A success code can still come with a null pointer; E_POINTER then stands in, so that the
      // message does not describe a success.
      unavailable("środowisko WebView2: " + hresult_text(FAILED(hr) ? hr : E_POINTER));
      return S_OK;
    }
    // Kept beyond this step because serve() needs the environment to create its responses.
    env = retain(created);
    auto handler = adopt(make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                      HRESULT, ICoreWebView2Controller*>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [w = weak()](HRESULT r, ICoreWebView2Controller* c) {
          auto self = w.lock();
          return self ? (*self)->on_controller(r, c) : S_OK;
        }));
    hr = env->CreateCoreWebView2Controller(window, handler.get());
    if (FAILED(hr)) unavailable("kontrolka WebView2: " + hresult_text(hr));
    return S_OK;
  }

  HRESULT on_controller(HRESULT hr, ICoreWebView2Controller* created) {
    if (closed) return S_OK;
    if (FAILED(hr) || !created) {
      unavailable("kontrolka WebView2: " + hresult_text(FAILED(hr) ? hr : E_POINTER));
      return S_OK;
    }
    controller = retain(created);
    hr = controller->get_CoreWebView2(view.put());
    if (FAILED(hr) || !view) {
      unavailable("kontrolka WebView2: " + hresult_text(FAILED(hr) ? hr : E_POINTER));
      return S_OK;
    }
    settings();
    // The handlers must be in place before the first navigation, since the start page itself is
    // delivered by serve().
    if (auto r = subscribe(); !r) {
      unavailable(r.error());
      return S_OK;
    }
    // A resize that came before the controller existed was ignored by fit(), so the current size
    // is applied here.
    fit();
    controller->put_IsVisible(TRUE);
    // The bridge first; the page is asked for only once WebView2 has taken it.
    auto script = page_bridge_script("/webview2-bridge.js", key);
    if (!script) {
      unavailable(script.error());
      return S_OK;
    }
    auto added = adopt(
        make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                     LPCWSTR>(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              [w = weak()](HRESULT r, LPCWSTR) {
                                auto self = w.lock();
                                return self ? (*self)->on_script_added(r) : S_OK;
                              }));
    hr = view->AddScriptToExecuteOnDocumentCreated(widen(*script).c_str(), added.get());
    if (FAILED(hr)) unavailable("most strony: " + hresult_text(hr));
    return S_OK;
  }

  HRESULT on_script_added(HRESULT r) {
    if (closed) return S_OK;
    if (FAILED(r)) {
      unavailable("most strony: " + hresult_text(r));
      return S_OK;
    }
    const std::wstring start = widen(std::string(kAppOrigin) + "/index.html");
    if (const HRESULT n = view->Navigate(start.c_str()); FAILED(n)) {
      unavailable("strona: " + hresult_text(n));
      return S_OK;
    }
    // Navigate only starts the load, so ready can fire before the page has shown anything.
    if (events.ready) events.ready();
    return S_OK;
  }

  void settings() {
    ComPtr<ICoreWebView2Settings> s;
    if (FAILED(view->get_Settings(s.put())) || !s) {
      log::warn("shell: WebView2 bez ustawień; zostają domyślne");
      return;
    }
    // The page and the program talk through web messages, so nothing here depends on host objects.
    s->put_AreDevToolsEnabled(FALSE);
    s->put_IsStatusBarEnabled(FALSE);
    s->put_AreHostObjectsAllowed(FALSE);
  }

  // Registers the page's handlers in turn. The first refusal, except that of the crash handler,
  // ends the start: its text goes back to on_controller(), which passes it to unavailable().
  std::expected<void, std::string> subscribe() {
    // Overwritten by each registration: no handler is removed singly, so the tokens are not kept.
    EventRegistrationToken token{};
    // WebView2 raises the resource event only for URIs that match a filter; without this one
    // serve() would not be called.
    const std::wstring filter = widen(std::string(kAppOrigin) + "/*");
    HRESULT hr =
        view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    if (FAILED(hr)) return std::unexpected("filtr zasobów strony: " + hresult_text(hr));

    auto requested =
        adopt(make_handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                           ICoreWebView2WebResourceRequestedEventArgs*>(
            IID_ICoreWebView2WebResourceRequestedEventHandler,
            [w = weak()](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
              auto self = w.lock();
              return self ? (*self)->serve(args) : S_OK;
            }));
    hr = view->add_WebResourceRequested(requested.get(), &token);
    if (FAILED(hr)) return std::unexpected("zasoby strony: " + hresult_text(hr));

    auto navigating = adopt(make_handler<ICoreWebView2NavigationStartingEventHandler,
                                         ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
          CoTaskMem<wchar_t> uri;
          const std::string target =
              SUCCEEDED(args->get_Uri(uri.put())) && uri.get() ? narrow(uri.get()) : "";
          // The event comes before the navigation happens, so cancelling leaves the current page
          // in place. The handler uses no host state and therefore captures nothing.
          if (!is_app_uri(target, kAppOrigin)) {
            log::warn("shell: odmowa przejścia do {}", target);
            args->put_Cancel(TRUE);
          }
          return S_OK;
        }));
    hr = view->add_NavigationStarting(navigating.get(), &token);
    if (FAILED(hr)) return std::unexpected("nawigacja strony: " + hresult_text(hr));

    auto new_window = adopt(make_handler<ICoreWebView2NewWindowRequestedEventHandler,
                                         ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
          args->put_Handled(TRUE);  // one window only: handled, and no window given
          return S_OK;
        }));
    hr = view->add_NewWindowRequested(new_window.get(), &token);
    if (FAILED(hr)) return std::unexpected("nowe okna strony: " + hresult_text(hr));

    auto message = adopt(make_handler<ICoreWebView2WebMessageReceivedEventHandler,
                                      ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [w = weak()](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
          if (auto self = w.lock()) (*self)->on_message(args);
          return S_OK;
        }));
    hr = view->add_WebMessageReceived(message.get(), &token);
    if (FAILED(hr)) return std::unexpected("wiadomości strony: " + hresult_text(hr));

    auto failed = adopt(make_handler<ICoreWebView2ProcessFailedEventHandler,
                                     ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
        IID_ICoreWebView2ProcessFailedEventHandler,
        [w = weak()](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
          auto self = w.lock();
          COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
          if (!self || (*self)->closed || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
          // Only the loss of the browser process or of the page's renderer ends the program. Other
          // kinds, such as a GPU process exit, are ignored, as WebView2 can recover from that by
          // itself.
          if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
              kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
            if ((*self)->events.fatal) {
              (*self)->events.fatal("proces strony WebView2 uległ awarii; program kończy pracę");
            }
          }
          return S_OK;
        }));
    // Not fatal when refused: the page still works, only a crash of it goes unnoticed.
    if (FAILED(view->add_ProcessFailed(failed.get(), &token))) {
      log::warn("shell: WebView2 nie zgłasza awarii strony");
    }
    return {};
  }

  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    CoTaskMem<wchar_t> raw_uri;
    if (FAILED(args->get_Request(request.put())) || !request ||
        FAILED(request->get_Uri(raw_uri.put())) || !raw_uri.get()) {
      return S_OK;
    }
    const std::string uri = narrow(raw_uri.get());
    ComPtr<ICoreWebView2WebResourceResponse> response;
    // This check also protects request_path(), which relies on the URI beginning with the origin.
    if (!is_app_uri(uri, kAppOrigin)) {
      env->CreateWebResourceResponse(nullptr, 403, L"Forbidden", L"", response.put());
    } else {
      // SHCreateMemStream copies the bytes, so the stream does not depend on the embedded data
      // after this call.
      const auto& file = embedded::lookup(request_path(uri));
      ComPtr<IStream> body;
      *body.put() = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(file.bytes.data()),
                                        static_cast<UINT>(file.bytes.size()));
      // Header lines are separated by CRLF. With no-store the page's files stay out of the browser
      // cache, so a newer program does not show pages kept from an older one.
      const std::wstring headers =
          widen("Content-Type: " + std::string(embedded::content_type(file.path)) +
                "\r\nCache-Control: no-store");
      env->CreateWebResourceResponse(body.get(), 200, L"OK", headers.c_str(), response.put());
    }
    if (response) args->put_Response(response.get());
    return S_OK;
  }

  // Takes one message from the page. The protocol decides, from the text and whether the sender is
  // our origin, between a reply that is ready now and a call for the worker.
  void on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (closed) return;
    CoTaskMem<wchar_t> source, text;
    const bool from_app = SUCCEEDED(args->get_Source(source.put())) && source.get() &&
                          is_app_uri(narrow(source.get()), kAppOrigin);
    // Stays empty when the page sent something other than a string; the protocol still receives it
    // and decides the reply.
    std::string message;
    if (SUCCEEDED(args->TryGetWebMessageAsString(text.put())) && text.get()) {
      message = narrow(text.get());
    }
    auto request = protocol.receive(message, from_app);
    if (auto* immediate = std::get_if<std::string>(&request)) {
      post(*immediate);
      return;
    }
    auto& call = std::get<PageProtocol::Call>(request);
    // The answer hops back to the window's thread, where the control lives.
    auto done = [w = weak(), id = call.id](bridge::Answer a) {
      const bool posted = post_to_ui([w, text = PageProtocol::reply(id, a)] {
        if (auto self = w.lock()) (*self)->post(text);
      });
      if (!posted) log::error("shell: odpowiedź dla strony nie dotarła do wątku okna");
    };
    // Copied because submit() takes call.command by move, and the warning below still needs the
    // name.
    const std::string command = call.command;
    if (!worker.submit(std::move(call.command), std::move(call.args), std::move(done))) {
      log::warn("shell: polecenie {} po zamknięciu", command);
    }
  }

  // Text sent before the view exists or after closing is dropped without a report, so push_event()
  // may be called at any stage of the start. Window's thread only.
  void post(const std::string& text) {
    if (closed || !view) return;
    view->PostWebMessageAsString(widen(text).c_str());
  }

  void fit() {
    if (!controller) return;
    RECT r{};
    ::GetClientRect(window, &r);
    controller->put_Bounds(r);
  }
};

WebViewHost::WebViewHost(HWND window, WindowOperations& window_ops, CommandWorker& worker,
                         std::string key, Events events)
    : impl_(std::make_unique<Impl>(window, window_ops, worker, std::move(key), std::move(events))) {
}

WebViewHost::~WebViewHost() { close(); }

void WebViewHost::start(const WebView2Loader& loader, const std::wstring& user_data) {
  Impl* impl = impl_.get();
  auto handler = adopt(make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                    HRESULT, ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [w = impl->weak()](HRESULT hr, ICoreWebView2Environment* env) {
        auto self = w.lock();
        return self ? (*self)->on_environment(hr, env) : S_OK;
      }));
  // The first null selects the installed WebView2 runtime and the second the default options. The
  // loader must be alive during this call, because the function lives in its DLL.
  const HRESULT hr = loader.create()(nullptr, user_data.c_str(), nullptr, handler.get());
  // An immediate refusal is reported from inside start(), so the unavailable event may run before
  // start() returns.
  if (FAILED(hr)) impl->unavailable("środowisko WebView2: " + hresult_text(hr));
}

void WebViewHost::fit() { impl_->fit(); }

void WebViewHost::push_event(const std::string& event_json) {
  expect_ui_thread();
  // A message without an id: the bridge tells it from the answers by that.
  impl_->post(PageProtocol::event_message(event_json));
}

// The order matters: the flag and the weak references are cut first, so a callback raised while
// the controller closes finds no host. The controller is closed before its references are
// released. A second call, such as the destructor's after an explicit close(), finds the pointers
// empty and does nothing more.
void WebViewHost::close() {
  if (!impl_) return;
  impl_->closed = true;
  impl_->self_ref.reset();
  if (impl_->controller) impl_->controller->Close();
  impl_->view.reset();
  impl_->controller.reset();
  impl_->env.reset();
}

}  // namespace ekr::shell::win
