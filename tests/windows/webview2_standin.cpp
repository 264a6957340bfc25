// A stand-in for WebView2Loader.dll, built from the SDK's own WebView2.h: the window's tests
// cannot meet a real WebView2 runtime under Wine. It exports
// CreateCoreWebView2EnvironmentWithOptions and implements only what the shell calls; every
// other method answers E_NOTIMPL. What the shell does is written, one JSON object a line, to
// the file named by EKR_WV2_LOG; what the "page" does is read from the file named by
// EKR_WV2_CONTROL, one line at a time as the test appends them:
//   request <uri>                  a resource request, answered by the shell
//   navigate <uri>                 the page navigating away (the shell may cancel)
//   newwindow <uri>                the page opening a window
//   message <source-uri> <text>    a message posted by the page
// With EKR_WV2_NO_RUNTIME set, it behaves as the loader does on a machine without the runtime.
#define CINTERFACE
#define COBJMACROS
#include <windows.h>
//
#include <WebView2.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "support/win_json_text.hpp"

namespace {

using ekr::test::quoted;
using ekr::test::utf8;

// ---- the test's side: log and control files ----

std::wstring wide(const std::string& s) {
  // The length of -1 makes the count include the terminating NUL, so "abc" gives n = 4 and a
  // string of 3 characters. An empty string gives n = 1 and a failed conversion gives 0; both end
  // as an empty result without the second call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? static_cast<std::size_t>(n - 1) : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// An unset variable, an empty one and one too long for the buffer all come back as an empty
// string. When the value does not fit, GetEnvironmentVariableA returns the size it needs, which is
// at least sizeof buf, so the upper test rejects it; the longest value accepted is 1023 bytes.
std::string env(const char* name) {
  char buf[1024];
  const DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// One line of JSON: {"call": name, key: value...}; values already JSON.
void record(const std::string& call, const std::vector<std::pair<std::string, std::string>>& kv) {
  // The variable is looked up on every call, and without it nothing is logged while the calls
  // still behave as usual.
  const std::string path = env("EKR_WV2_LOG");
  if (path.empty()) return;
  std::string line = "{\"call\":" + quoted(call);
  for (const auto& [k, v] : kv) line += "," + quoted(k) + ":" + v;
  line += "}\n";
  // Opening in append mode and closing after each record lets a test read finished lines while the
  // process still runs. Binary mode keeps the line end a single \n.
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// COM string getters hand ownership to the caller, who frees the result with CoTaskMemFree, so
// each call needs a fresh block from the matching allocator. The extra element holds the
// terminator: "abc" takes 4 wide characters.
wchar_t* co_string(const std::string& s) {
  const std::wstring w = wide(s);
  auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (out) std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return out;
}

// Work for the host's thread: completion handlers and page events run there, as in WebView2.
std::deque<std::function<void()>> g_queue;
HWND g_parent = nullptr;

// ---- every method not listed answers E_NOTIMPL ----
HRESULT STDMETHODCALLTYPE not_implemented() { return E_NOTIMPL; }

// With CINTERFACE a vtable is a plain struct of function pointers, so it can be walked as an array
// of sizeof(Vtbl) / sizeof(void*) slots. This overwrites every slot, so it has to run before
// common() and before any method is assigned.
template <class Vtbl>
void fill_not_implemented(Vtbl& v) {
  auto** slots = reinterpret_cast<void**>(&v);
  for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&not_implemented);
  }
}

// Objects live as long as the process: reference counts are kept but never free anything.
ULONG STDMETHODCALLTYPE add_ref(void*) { return 2; }
// The results are constants, so a caller never sees a count reach zero, and taking or dropping a
// reference changes nothing.
ULONG STDMETHODCALLTYPE release(void*) { return 1; }

// Fills the three IUnknown slots that each interface's table starts with. QueryInterface returns
// the same object whatever interface is asked for, so a request for a different interface would
// also get S_OK and this object's table.
template <class Iface, class Vtbl>
void common(Vtbl& v, const IID& iid) {
  static const IID* own = &iid;
  (void)own;
  v.AddRef = reinterpret_cast<decltype(v.AddRef)>(&add_ref);
  v.Release = reinterpret_cast<decltype(v.Release)>(&release);
  v.QueryInterface = [](Iface* self, REFIID riid, void** out) -> HRESULT {
    *out = self;  // the shell asks only for what it was given
    (void)riid;
    return S_OK;
  };
}

// ---- objects ----
ICoreWebView2EnvironmentVtbl g_env_vtbl;
// In the C view of COM an object is a struct whose first field points to its vtable, so these
// statics need no other state. Their tables hold null pointers until set_up() runs.
ICoreWebView2Environment g_env{&g_env_vtbl};
ICoreWebView2ControllerVtbl g_controller_vtbl;
ICoreWebView2Controller g_controller{&g_controller_vtbl};
ICoreWebView2Vtbl g_view_vtbl;
ICoreWebView2 g_view{&g_view_vtbl};

// One slot per event, null until the shell registers. A second registration for the same event
// replaces the first.
ICoreWebView2WebResourceRequestedEventHandler* g_on_request = nullptr;
ICoreWebView2NavigationStartingEventHandler* g_on_navigation = nullptr;
ICoreWebView2NewWindowRequestedEventHandler* g_on_new_window = nullptr;
ICoreWebView2WebMessageReceivedEventHandler* g_on_message = nullptr;

// The interface must stay the first member: the shell is given a pointer to iface, and
// put_Response casts it back to the whole Response.
struct Response {
  ICoreWebView2WebResourceResponse iface;
  int status;
  std::string reason, headers, body;
};
ICoreWebView2WebResourceResponseVtbl g_response_vtbl;

// The event arguments of the one event being raised.
std::string g_uri, g_message;
// Null means that the handler supplied no response; raise_request clears it before each event.
Response* g_response = nullptr;
// Answers of the navigation and new window handlers, reset before each event so that one event's
// answer cannot leak into the next.
BOOL g_cancel = FALSE, g_handled = FALSE;
ICoreWebView2WebResourceRequestVtbl g_request_vtbl;
ICoreWebView2WebResourceRequest g_request{&g_request_vtbl};
ICoreWebView2WebResourceRequestedEventArgsVtbl g_request_args_vtbl;
ICoreWebView2WebResourceRequestedEventArgs g_request_args{&g_request_args_vtbl};
ICoreWebView2NavigationStartingEventArgsVtbl g_navigation_args_vtbl;
ICoreWebView2NavigationStartingEventArgs g_navigation_args{&g_navigation_args_vtbl};
ICoreWebView2NewWindowRequestedEventArgsVtbl g_new_window_args_vtbl;
ICoreWebView2NewWindowRequestedEventArgs g_new_window_args{&g_new_window_args_vtbl};
ICoreWebView2WebMessageReceivedEventArgsVtbl g_message_args_vtbl;
ICoreWebView2WebMessageReceivedEventArgs g_message_args{&g_message_args_vtbl};

// Returns the whole stream, or an empty string for a null one. It leaves the stream's position at
// the end.
std::string read_stream(IStream* stream) {
  std::string out;
  if (!stream) return out;
  LARGE_INTEGER zero{};
  // The stream may stand at its end after being written, so reading starts from an explicit
  // rewind.
  stream->lpVtbl->Seek(stream, zero, STREAM_SEEK_SET, nullptr);
  char buf[4096];
  ULONG got = 0;
  // At the end Read may still report success with zero bytes, so the byte count has to end the
  // loop. A body of 5000 bytes arrives as 4096, then 904, then 0.
  while (SUCCEEDED(stream->lpVtbl->Read(stream, buf, sizeof buf, &got)) && got > 0) {
    out.append(buf, got);
  }
  return out;
}

// Publishes the URI in g_uri, calls the handler synchronously and logs whatever it left in
// g_response. The answer must be set before Invoke returns, because it is read straight
// afterwards.
void raise_request(const std::string& uri) {
  g_uri = uri;
  g_response = nullptr;
  if (g_on_request) g_on_request->lpVtbl->Invoke(g_on_request, &g_view, &g_request_args);
  if (!g_response) {
    // A status of null in the log tells an unanswered request, or one with no handler registered,
    // from a response with a real status code.
    record("response", {{"uri", quoted(uri)}, {"status", "null"}});
    return;
  }
  record("response", {{"uri", quoted(uri)},
                      {"status", std::to_string(g_response->status)},
                      {"headers", quoted(g_response->headers)},
                      {"body", quoted(g_response->body)}});
}

// Used both for the page's own navigations and for those the shell starts through Navigate. With
// no handler, the event is logged as not cancelled. Cancelling affects only the log, since no page
// is loaded either way.
void raise_navigation(const std::string& uri) {
  g_uri = uri;
  g_cancel = FALSE;
  if (g_on_navigation)
    g_on_navigation->lpVtbl->Invoke(g_on_navigation, &g_view, &g_navigation_args);
  record("navigation", {{"uri", quoted(uri)}, {"cancel", g_cancel ? "true" : "false"}});
}

// Same pattern as raise_navigation, with g_handled as the answer; no window is opened whatever the
// handler says.
void raise_new_window(const std::string& uri) {
  g_uri = uri;
  g_handled = FALSE;
  if (g_on_new_window)
    g_on_new_window->lpVtbl->Invoke(g_on_new_window, &g_view, &g_new_window_args);
  record("newwindow", {{"uri", quoted(uri)}, {"handled", g_handled ? "true" : "false"}});
}

// For messages g_uri carries the source, which get_Source reads back. Nothing is logged here: a
// test sees the effect through the calls the shell makes in reply, such as PostWebMessageAsString.
void raise_message(const std::string& source, const std::string& text) {
  g_uri = source;
  g_message = text;
  if (g_on_message) g_on_message->lpVtbl->Invoke(g_on_message, &g_view, &g_message_args);
}

// ---- the control file, read as the test appends to it ----
long g_control_offset = 0;

// Reopens the control file on each tick, reads from the saved offset to the end and raises one
// event per complete line. A missing file is simply tried again on the next tick.
void poll_control() {
  const std::string path = env("EKR_WV2_CONTROL");
  if (path.empty()) return;
  // Binary mode keeps the offset a true byte count, with \r\n untranslated.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::fseek(f, g_control_offset, SEEK_SET);
  std::string pending;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) pending.append(buf, n);
  std::fclose(f);
  std::size_t start = 0, end;
  // Only lines ending in \n are consumed, so a half-written one stays for a later tick. If
  // "navigate a\nreq" is read, the offset grows by 11 and "req" is read again once the rest has
  // arrived.
  while ((end = pending.find('\n', start)) != std::string::npos) {
    std::string line = pending.substr(start, end - start);
    // The offset counts the raw line with its \n and any \r, so it must be computed from start and
    // end before the line is trimmed.
    g_control_offset += static_cast<long>(end - start + 1);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Without a space the whole line is the verb and rest is empty. Blank lines and unknown verbs
    // match no branch and are skipped.
    const auto sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb == "request") {
      raise_request(rest);
    } else if (verb == "navigate") {
      raise_navigation(rest);
    } else if (verb == "newwindow") {
      raise_new_window(rest);
    } else if (verb == "message") {
      // Only the first space splits source from text, so the text may contain spaces: "message S
      // hi there" gives source "S" and text "hi there".
      const auto sp2 = rest.find(' ');
      raise_message(rest.substr(0, sp2), sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
    }
  }
}

// Timer callback that drives everything asynchronous. Queued completions run before the control
// file is read, so handlers registered by those completions are in place when the page events
// arrive.
void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  // Jobs queued by a running job are drained in the same tick: the environment's completion can
  // ask for a controller and have it delivered before the loop ends.
  while (!g_queue.empty()) {
    // The job is moved out and removed before it runs, so it can push new work, and a nested
    // message loop cannot run it twice.
    auto job = std::move(g_queue.front());
    g_queue.pop_front();
    job();
  }
  poll_control();
}

// Builds all the vtables. In each block the order matters: the default fill first, then the
// IUnknown slots, then the methods the shell uses.
void set_up() {
  fill_not_implemented(g_env_vtbl);
  common<ICoreWebView2Environment>(g_env_vtbl, IID_ICoreWebView2Environment);
  g_env_vtbl.CreateCoreWebView2Controller =
      [](ICoreWebView2Environment*, HWND parent,
         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
    g_parent = parent;
    // The handler is used after this call returns, so a reference is held until the queued job has
    // invoked it.
    handler->lpVtbl->AddRef(handler);
    record("CreateCoreWebView2Controller", {});
    g_queue.push_back([handler] {
      handler->lpVtbl->Invoke(handler, S_OK, &g_controller);
      handler->lpVtbl->Release(handler);
    });
    return S_OK;
  };
  g_env_vtbl.CreateWebResourceResponse = [](ICoreWebView2Environment*, IStream* content, int status,
                                            LPCWSTR reason, LPCWSTR headers,
                                            ICoreWebView2WebResourceResponse** out) -> HRESULT {
    // The body is copied out of the stream at creation, so it no longer depends on the stream when
    // the response is logged. The object is never freed, in keeping with a Release that does
    // nothing.
    auto* r =
        new Response{{&g_response_vtbl}, status, utf8(reason), utf8(headers), read_stream(content)};
    *out = &r->iface;
    return S_OK;
  };

  fill_not_implemented(g_response_vtbl);
  common<ICoreWebView2WebResourceResponse>(g_response_vtbl, IID_ICoreWebView2WebResourceResponse);

  fill_not_implemented(g_controller_vtbl);
  common<ICoreWebView2Controller>(g_controller_vtbl, IID_ICoreWebView2Controller);
  g_controller_vtbl.get_CoreWebView2 = [](ICoreWebView2Controller*,
                                          ICoreWebView2** out) -> HRESULT {
    *out = &g_view;
    return S_OK;
  };
  g_controller_vtbl.put_Bounds = [](ICoreWebView2Controller*, RECT r) -> HRESULT {
    // Logs the size and not the position: left 10 and right 810 give a width of 800.
    record("put_Bounds", {{"width", std::to_string(r.right - r.left)},
                          {"height", std::to_string(r.bottom - r.top)}});
    return S_OK;
  };
  g_controller_vtbl.put_IsVisible = [](ICoreWebView2Controller*, BOOL v) -> HRESULT {
    record("put_IsVisible", {{"visible", v ? "true" : "false"}});
    return S_OK;
  };
  g_controller_vtbl.Close = [](ICoreWebView2Controller*) -> HRESULT {
    record("Close", {});
    return S_OK;
  };

  fill_not_implemented(g_view_vtbl);
  common<ICoreWebView2>(g_view_vtbl, IID_ICoreWebView2);
  g_view_vtbl.AddScriptToExecuteOnDocumentCreated =
      [](ICoreWebView2*, LPCWSTR script,
         ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) -> HRESULT {
    // The script is only logged and never run, as there is no page to run it in.
    record("AddScriptToExecuteOnDocumentCreated", {{"script", quoted(utf8(script))}});
    // The completion handler is optional here; when present it is called from a later tick with a
    // fixed script id.
    if (handler) {
      handler->lpVtbl->AddRef(handler);
      g_queue.push_back([handler] {
        handler->lpVtbl->Invoke(handler, S_OK, L"1");
        handler->lpVtbl->Release(handler);
      });
    }
    return S_OK;
  };
  g_view_vtbl.Navigate = [](ICoreWebView2*, LPCWSTR uri) -> HRESULT {
    record("Navigate", {{"uri", quoted(utf8(uri))}});
    // The URI is copied into the job because the caller's buffer need not outlive this call. The
    // navigation event is raised from a later tick, after Navigate has returned.
    g_queue.push_back([u = utf8(uri)] { raise_navigation(u); });
    return S_OK;
  };
  g_view_vtbl.AddWebResourceRequestedFilter = [](ICoreWebView2*, LPCWSTR uri,
                                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT) -> HRESULT {
    // The filter is logged but not applied: raise_request passes any URI to the handler, so tests
    // check the registered filter through the log.
    record("AddWebResourceRequestedFilter", {{"uri", quoted(utf8(uri))}});
    return S_OK;
  };
  g_view_vtbl.add_WebResourceRequested = [](ICoreWebView2*,
                                            ICoreWebView2WebResourceRequestedEventHandler* h,
                                            EventRegistrationToken* token) -> HRESULT {
    // The pointer is kept in a global beyond this call, so it needs its own reference; the same
    // holds for the three registrations below.
    h->lpVtbl->AddRef(h);
    g_on_request = h;
    // Each event gives a different token value. The matching remove methods still answer
    // E_NOTIMPL, so a handler stays registered.
    token->value = 1;
    return S_OK;
  };
  g_view_vtbl.add_NavigationStarting = [](ICoreWebView2*,
                                          ICoreWebView2NavigationStartingEventHandler* h,
                                          EventRegistrationToken* token) -> HRESULT {
    h->lpVtbl->AddRef(h);
    g_on_navigation = h;
    token->value = 2;
    return S_OK;
  };
  g_view_vtbl.add_NewWindowRequested = [](ICoreWebView2*,
                                          ICoreWebView2NewWindowRequestedEventHandler* h,
                                          EventRegistrationToken* token) -> HRESULT {
    h->lpVtbl->AddRef(h);
    g_on_new_window = h;
    token->value = 3;
    return S_OK;
  };
  g_view_vtbl.add_WebMessageReceived = [](ICoreWebView2*,
                                          ICoreWebView2WebMessageReceivedEventHandler* h,
                                          EventRegistrationToken* token) -> HRESULT {
    h->lpVtbl->AddRef(h);
    g_on_message = h;
    token->value = 4;
    return S_OK;
  };
  g_view_vtbl.PostWebMessageAsString = [](ICoreWebView2*, LPCWSTR text) -> HRESULT {
    // Messages from the shell end in the log; no page receives them and no event follows.
    record("PostWebMessageAsString", {{"text", quoted(utf8(text))}});
    return S_OK;
  };

  fill_not_implemented(g_request_vtbl);
  common<ICoreWebView2WebResourceRequest>(g_request_vtbl, IID_ICoreWebView2WebResourceRequest);
  // Reads the URI of the event being raised, so the value is meaningful only while the handler
  // runs. Each call allocates a new string for the caller to free.
  g_request_vtbl.get_Uri = [](ICoreWebView2WebResourceRequest*, LPWSTR* out) -> HRESULT {
    *out = co_string(g_uri);
    return S_OK;
  };
  fill_not_implemented(g_request_args_vtbl);
  common<ICoreWebView2WebResourceRequestedEventArgs>(
      g_request_args_vtbl, IID_ICoreWebView2WebResourceRequestedEventArgs);
  g_request_args_vtbl.get_Request = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                       ICoreWebView2WebResourceRequest** out) -> HRESULT {
    *out = &g_request;
    return S_OK;
  };
  g_request_args_vtbl.put_Response = [](ICoreWebView2WebResourceRequestedEventArgs*,
                                        ICoreWebView2WebResourceResponse* r) -> HRESULT {
    // The cast relies on the response coming from CreateWebResourceResponse above, with iface at
    // the start of Response. Passing null leaves the request logged as unanswered.
    g_response = reinterpret_cast<Response*>(r);
    return S_OK;
  };

  fill_not_implemented(g_navigation_args_vtbl);
  common<ICoreWebView2NavigationStartingEventArgs>(g_navigation_args_vtbl,
                                                   IID_ICoreWebView2NavigationStartingEventArgs);
  g_navigation_args_vtbl.get_Uri = [](ICoreWebView2NavigationStartingEventArgs*,
                                      LPWSTR* out) -> HRESULT {
    *out = co_string(g_uri);
    return S_OK;
  };
  g_navigation_args_vtbl.put_Cancel = [](ICoreWebView2NavigationStartingEventArgs*,
                                         BOOL v) -> HRESULT {
    // Read by raise_navigation as soon as the handler returns, so the last value set during the
    // call wins.
    g_cancel = v;
    return S_OK;
  };

  fill_not_implemented(g_new_window_args_vtbl);
  common<ICoreWebView2NewWindowRequestedEventArgs>(g_new_window_args_vtbl,
                                                   IID_ICoreWebView2NewWindowRequestedEventArgs);
  g_new_window_args_vtbl.get_Uri = [](ICoreWebView2NewWindowRequestedEventArgs*,
                                      LPWSTR* out) -> HRESULT {
    *out = co_string(g_uri);
    return S_OK;
  };
  g_new_window_args_vtbl.put_Handled = [](ICoreWebView2NewWindowRequestedEventArgs*,
                                          BOOL v) -> HRESULT {
    g_handled = v;
    return S_OK;
  };

  fill_not_implemented(g_message_args_vtbl);
  common<ICoreWebView2WebMessageReceivedEventArgs>(g_message_args_vtbl,
                                                   IID_ICoreWebView2WebMessageReceivedEventArgs);
  g_message_args_vtbl.get_Source = [](ICoreWebView2WebMessageReceivedEventArgs*,
                                      LPWSTR* out) -> HRESULT {
    *out = co_string(g_uri);
    return S_OK;
  };
  g_message_args_vtbl.TryGetWebMessageAsString = [](ICoreWebView2WebMessageReceivedEventArgs*,
                                                    LPWSTR* out) -> HRESULT {
    *out = co_string(g_message);
    return S_OK;
  };
}

}  // namespace

// The exported entry point. It logs the call before looking at the runtime switch, so a test sees
// the attempt even when it fails. In that failing case the handler is never invoked and no timer
// is started; the returned error is the only answer.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record("CreateCoreWebView2EnvironmentWithOptions", {{"userDataFolder", quoted(utf8(user_data))}});
  // What the real loader answers when no runtime is installed.
  if (!env("EKR_WV2_NO_RUNTIME").empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  static bool ready = false;
  // Setup happens once per process: a second call reuses the same tables and timer and only queues
  // another completion.
  if (!ready) {
    set_up();
    ready = true;
    // A timer without a window belongs to the calling thread, and tick runs when that thread
    // dispatches messages. The shell must therefore pump messages on the thread that made the
    // first call, or no completion or page event arrives.
    SetTimer(nullptr, 0, 30, tick);
  }
  handler->lpVtbl->AddRef(handler);
  // Invoking from the queue makes the result arrive after this function has returned S_OK, so the
  // shell cannot depend on an immediate callback.
  g_queue.push_back([handler] {
    handler->lpVtbl->Invoke(handler, S_OK, &g_env);
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}
