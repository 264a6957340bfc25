/*
 * Shows the application's page in a WebKitGTK view and carries calls and events between that page
 * and the program. PageView::create wires the context, the message bridge and the view. load then
 * compiles the content rules asynchronously, and on_rules_compiled installs them before it
 * requests the first page. A page message runs from on_message through the protocol, which either
 * answers at once or yields a command for the worker, whose answer is posted back to the GTK
 * thread. push_event goes the other way, as a script run in the page. Signal handlers and the
 * pending compilation hold a plain pointer to the PageView, so its destructor detaches them.
 */
#include "shell/gtk/page_view.hpp"

#include <filesystem>
#include <string_view>
#include <utility>

#include "app/logger.hpp"
#include "bridge/embedded.hpp"
#include "shell/ui_thread.hpp"

namespace ekr::shell {

namespace {

constexpr const char* kScheme = "ekranolog";
// The content rules and the start address in on_rules_compiled spell this origin out again, so a
// change here has to be made there too.
constexpr std::string_view kOrigin = "ekranolog://app";
// The signal name connected in create repeats this as its detail, and the two must match or
// messages reach no handler.
constexpr const char* kHandler = "ekranolog";

// WebKit content rules: nothing loads from outside the application's own scheme (and the
// data: URLs the page makes for the preview).
constexpr std::string_view kLocalOnlyRules = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ekranolog://app/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";

// The answer to one page call, given once on the GTK thread; the reference to WebKit's
// reply object goes with it.
class PageReply {
 public:
  // The signal handler's reply and context are borrowed, while the answer may come long after the
  // handler returns, so both get a reference of their own.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))) {}
  // The source is left with null, so only one of the two objects releases the reply.
  PageReply(PageReply&& o) noexcept
      : reply_(std::exchange(o.reply_, nullptr)), context_(std::move(o.context_)) {}
  PageReply& operator=(PageReply&&) = delete;
  PageReply(const PageReply&) = delete;
  ~PageReply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
  }

  // Answers at most once: the first call exchanges reply_ for null, so a later call returns early
  // and the destructor has nothing left to release.
  void send(const std::string& text) {
    if (!reply_) return;
    GObjectPtr<JSCValue> v(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, v.get());
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

}  // namespace

// The path is empty when load has not run or could not make the folder. Removal errors land in ec
// and are dropped, since a destructor has nobody to report them to.
PageView::TempDir::~TempDir() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Only stores its arguments and makes the cancellable. The steps that can fail are in create,
// which can return an error.
PageView::PageView(WindowOperations& window_ops, CommandWorker& worker, std::string key,
                   Fatal on_fatal)
    : worker_(worker),
      protocol_(std::move(key), window_ops),
      on_fatal_(std::move(on_fatal)),
      cancel_(g_cancellable_new()) {}

std::expected<std::unique_ptr<PageView>, std::string> PageView::create(GtkWindow* window,
                                                                       WindowOperations& window_ops,
                                                                       CommandWorker& worker,
                                                                       std::string key,
                                                                       Fatal on_fatal) {
  // The script is built from the key first, because the key is moved into the protocol just below.
  const auto script = page_bridge_script("/webkit-bridge.js", key);
  if (!script) return std::unexpected(script.error());
  // The constructor is private, so make_unique cannot reach it. From here on an early return
  // destroys a half-built object, which is why the destructor tests view_ and content_ for null.
  std::unique_ptr<PageView> self(
      new PageView(window_ops, worker, std::move(key), std::move(on_fatal)));

  // An ephemeral context keeps its website data in memory and writes none to disk.
  self->context_.reset(webkit_web_context_new_ephemeral());
  if (!self->context_) return std::unexpected("WebKitGTK nie utworzył kontekstu");
  WebKitWebContext* context = self->context_.get();
  // serve_embedded gets no user data: it answers from the embedded table alone and does not depend
  // on this object's lifetime.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_embedded, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), kScheme);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  self->content_.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(self->content_.get(),
                                                                              kHandler, nullptr)) {
    return std::unexpected("WebKitGTK odmówił mostu strony");
  }
  // The handler gets a plain pointer to the object owned by self. Returning the unique_ptr moves
  // only the pointer, so the address stays valid.
  g_signal_connect(self->content_.get(), "script-message-with-reply-received::ekranolog",
                   G_CALLBACK(on_message), self.get());
  // The bridge is in the top frame before any of the page's scripts run.
  WebKitUserScript* user_script =
      webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes its own reference, so the local one is dropped right after.
  webkit_user_content_manager_add_script(self->content_.get(), user_script);
  webkit_user_script_unref(user_script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);
  // A flat page: painting only what changed costs less than compositing the whole view
  // with OpenGL for every frame of the recording dot's pulse, which on a software OpenGL
  // (a virtual machine, no GPU driver) took a quarter of a core beside the recording.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The context and the content manager can be given only at construction, so both had to be ready
  // before this point.
  self->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", self->content_.get(),
                                             "settings", settings.get(), nullptr));
  if (!self->view_) return std::unexpected("WebKitGTK nie utworzył widoku strony");
  g_signal_connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy), self.get());
  g_signal_connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   self.get());
  // The new view has a floating reference, which the container takes over. view_ remains a
  // borrowed pointer.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  return self;
}

// Cancelling makes a pending rule compilation end in on_rules_compiled's early return. The view
// belongs to the window and can live on after this object, so its handlers must go. The window
// must still hold the view at this point, because view_ is used here.
PageView::~PageView() {
  g_cancellable_cancel(cancel_.get());
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
}

// Returns before the page loads; the rest happens in on_rules_compiled. Meant to run once per
// view, since rule_dir_ remembers a single folder for removal.
void PageView::load() {
  GError* raw = nullptr;
  GCharPtr dir(g_dir_make_tmp("ekranolog-rules-XXXXXX", &raw));
  GErrorPtr err(raw);
  if (!dir) {
    on_fatal_(std::string("nie można przygotować reguł strony: ") + (err ? err->message : ""));
    return;
  }
  // Recorded before the store writes anything, so the destructor removes the folder even if
  // compilation fails.
  rule_dir_.path = dir.get();
  rule_store_.reset(webkit_user_content_filter_store_new(dir.get()));
  // The bytes are borrowed from a constant that outlives the asynchronous save. Rules apply in
  // order: the first blocks every URL and the next two lift that for their own matches. An https
  // URL matches only the first and stays blocked, so the blocking rule has to come first.
  GBytes* rules = g_bytes_new_static(kLocalOnlyRules.data(), kLocalOnlyRules.size());
  webkit_user_content_filter_store_save(rule_store_.get(), "local-only", rules, cancel_.get(),
                                        on_rules_compiled, this);
  g_bytes_unref(rules);
}

void PageView::on_rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &raw);
  GErrorPtr err(raw);
  // Cancelled: the view is gone already.
  if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // data is touched only after the cancellation check, because after a cancel it may point to a
  // destroyed object.
  auto* self = static_cast<PageView*>(data);
  if (!filter) {
    self->on_fatal_(std::string("WebKitGTK nie przyjął reguł strony: ") +
                    (err ? err->message : ""));
    return;
  }
  // close may have been called while the rules were compiling. The finished filter is still ours
  // to release then, and no page is loaded.
  if (self->closed_) {
    webkit_user_content_filter_unref(filter);
    return;
  }
  // The filter goes in before the load, so the first page and everything it requests are already
  // subject to it.
  webkit_user_content_manager_add_filter(self->content_.get(), filter);
  webkit_user_content_filter_unref(filter);
  webkit_web_view_load_uri(self->view_, "ekranolog://app/index.html");
}

// TRUE means the decision was made here. FALSE, for the other types such as responses, leaves it
// to WebKit's default.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without a URI is refused like a foreign one and logged with an empty address.
      if (uri && is_app_uri(uri, kOrigin)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn("shell: odmowa przejścia do {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // one window only
      return TRUE;
    default:
      return FALSE;
  }
}

void PageView::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  auto* self = static_cast<PageView*>(data);
  // Termination through the API is a deliberate act of the program, so it is not reported as
  // fatal.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self->on_fatal_(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                      ? "proces strony WebKitGTK przekroczył limit pamięci; program kończy pracę"
                      : "proces strony WebKitGTK uległ awarii; program kończy pracę");
}

void PageView::serve_embedded(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri, kOrigin)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    // WebKit copies the error, so the local one is freed here.
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& file = embedded::lookup(path ? path : "/");
  std::string_view type = embedded::content_type(file.path);
  // Drops the parameters: "text/html; charset=utf-8" becomes "text/html". Without a semicolon find
  // returns npos and substr keeps the whole type.
  type = type.substr(0, type.find(';'));
  // The table's bytes live as long as the program: the stream borrows them.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file.bytes.size())));
  // The shortened view need not end in a NUL, so a string is made to supply one.
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<PageView*>(data)->on_page_message(value, reply);
  // TRUE tells WebKit that the reply is taken care of, even when the answer is sent later.
  return TRUE;
}

void PageView::on_page_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  PageReply reply(raw_reply, jsc_value_get_context(value));
  const char* page_uri = webkit_web_view_get_uri(view_);
  std::string text;
  // A value that is not a string leaves the text empty. It still goes through the protocol, which
  // decides what to answer.
  if (jsc_value_is_string(value)) {
    GCharPtr raw(jsc_value_to_string(value));
    text = raw.get();
  }
  // The protocol also learns whether the view is on our own origin at this moment; a view without
  // a URI counts as foreign.
  auto request = protocol_.receive(text, page_uri && is_app_uri(page_uri, kOrigin));
  if (auto* immediate = std::get_if<std::string>(&request)) {
    reply.send(*immediate);
    return;
  }
  auto& call = std::get<PageProtocol::Call>(request);
  // The answer hops back to this thread; the reply must be answered where it was made.
  auto done = [r = std::make_shared<PageReply>(std::move(reply)),
               id = call.id](bridge::Answer a) mutable {
    // The text is built before the hop, and the posted task holds a share of the reply, so the
    // reply lives until the main loop has run the task.
    const bool posted = post_to_ui([r, text = PageProtocol::reply(id, a)] { r->send(text); });
    if (!posted) log::error("shell: odpowiedź dla strony nie dotarła do wątku okna");
  };
  // Copied because call.command is moved into submit and the warning below still needs the name.
  const std::string command = call.command;
  if (!worker_.submit(std::move(call.command), std::move(call.args), std::move(done))) {
    // Only while the program ends: the page gets no answer then.
    log::warn("shell: polecenie {} po zamknięciu", command);
  }
}

// Events that arrive after close are dropped. The script's result is not awaited: no callback is
// given, and -1 means the text ends at its NUL.
void PageView::push_event(const std::string& event_json) {
  expect_ui_thread();
  if (closed_ || !view_) return;
  const std::string script = protocol_.event_script(event_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace ekr::shell
