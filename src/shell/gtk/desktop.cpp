#include "shell/gtk/desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/logger.hpp"
#include "bridge/embedded.hpp"
#include "platform/dialog.hpp"
#include "platform/system.hpp"
#include "recording/controller.hpp"
#include "shell/gtk/command_worker.hpp"
#include "shell/gtk/folder_chooser.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/gtk/tray.hpp"
#include "sources/folders.hpp"

namespace ekr::shell {

namespace {

constexpr const char* kScheme = "ekranolog";
constexpr std::string_view kOrigin = "ekranolog://app";
constexpr const char* kHandler = "ekranolog";
constexpr int kWidth = 440, kHeight = 660, kMinWidth = 380, kMinHeight = 560;
// Window sizes the page may ask for; anything outside is a mistake, not a wish.
constexpr int kMaxSide = 16384;

// Only our own origin, whatever the path (unknown paths are answered with the page).
bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  const auto rest = uri.substr(kOrigin.size());
  return rest.empty() || rest.front() == '/';
}

// The page's bridge, placed in the top frame before any of the page's scripts run. Every
// call carries this run's key, so a frame without this script cannot use the handler.
std::string bridge_script(const std::string& key) {
  return R"JS((function () {
  'use strict';
  const port = window.webkit.messageHandlers.ekranolog;
  const key = ')JS" +
         key + R"JS(';
  function call(message) {
    message.key = key;
    return port.postMessage(JSON.stringify(message)).then((raw) => {
      const answer = JSON.parse(raw);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  const bridge = Object.freeze({
    invoke: (command, args) =>
      call({ op: 'invoke', command: String(command), args: args === undefined ? {} : args }),
    setMinSize: (width, height) => call({ op: 'setMinSize', width, height }),
    setSize: (width, height) => call({ op: 'setSize', width, height }),
    center: () => call({ op: 'center' }),
  });
  Object.defineProperty(window, 'ekranologBridge', { value: bridge, enumerable: true });
})();
)JS";
}

// WebKit content rules: nothing loads from outside the application's own scheme (and the
// data: URLs the page makes for the preview).
constexpr std::string_view kLocalOnlyRules = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^ekranolog://app/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";

std::string random_key() {
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) return {};
  std::string hex;
  for (unsigned char b : bytes) {
    constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// A folder of our own, removed with its content when the owner goes.
struct TempDir {
  std::string path;
  TempDir() = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The answer to one page call, given once on the GTK thread; the reference to WebKit's
// reply object goes with it.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context)))) {}
  PageReply(PageReply&& o) noexcept
      : reply_(std::exchange(o.reply_, nullptr)), context_(std::move(o.context_)) {}
  PageReply& operator=(PageReply&&) = delete;
  PageReply(const PageReply&) = delete;
  ~PageReply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
  }

  void ok(std::string_view json_value) {
    send("{\"ok\":true,\"value\":" + std::string(json_value) + "}");
  }
  void fail(const std::string& text) {
    send(nlohmann::json{{"ok", false}, {"error", text}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

 private:
  void send(const std::string& text) {
    if (!reply_) return;
    GObjectPtr<JSCValue> v(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, v.get());
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

std::expected<std::vector<GObjectPtr<GdkPixbuf>>, std::string> load_icons() {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  for (const auto& png : app_icon_pngs()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) break;
    GError* raw = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.bytes.data()),
                                png.bytes.size(), &raw) &&
        gdk_pixbuf_loader_close(loader.get(), &raw);
    GErrorPtr err(raw);
    GdkPixbuf* pix = written ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (!pix) {
      return std::unexpected(std::string("default icon missing (") + (err ? err->message : "png") +
                             ")");
    }
    icons.emplace_back(GDK_PIXBUF(g_object_ref(pix)));
  }
  if (icons.empty()) return std::unexpected("default icon missing");
  return icons;
}

class Desktop {
 public:
  int run();

 private:
  [[nodiscard]] std::expected<void, std::string> build_window();
  [[nodiscard]] std::expected<void, std::string> install_logger();
  [[nodiscard]] std::expected<void, std::string> build_tray();
  void compile_content_rules();
  void shutdown();

  void show_window();
  void quit_from_tray();
  void fail(const std::string& message);
  void on_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void window_operation(const nlohmann::json& msg, PageReply reply);
  void center_window();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void serve_embedded(WebKitURISchemeRequest* request, gpointer);
  static void on_rules_compiled(GObject* store, GAsyncResult* result, gpointer self);
  static gboolean on_termination_signal(gpointer self);

  // Start-up order: the shared state, then the command worker, then the window.
  AppState state_;
  CommandWorker worker_{state_};
  std::vector<GObjectPtr<GdkPixbuf>> icons_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitUserContentFilterStore> rule_store_;
  TempDir rule_dir_;
  WidgetPtr window_;
  WebKitWebView* view_ = nullptr;  // owned by window_
  std::unique_ptr<FolderChooserHub> choosers_;
  std::unique_ptr<Tray> tray_;
  std::string key_;
  int requested_width_ = kWidth, requested_height_ = kHeight;
  std::vector<guint> signal_sources_;
  int exit_code_ = 0;
  bool loop_running_ = false;
  bool ended_ = false;
};

int Desktop::run() {
  key_ = random_key();
  if (key_.empty()) {
    std::fprintf(stderr, "Ekranolog: brak źródła liczb losowych systemu.\n");
    return 1;
  }
  if (auto icons = load_icons()) {
    icons_ = std::move(*icons);
  } else {
    std::fprintf(stderr, "Ekranolog: %s\n", icons.error().c_str());
    return 1;
  }
  if (auto r = build_window(); !r) {
    std::fprintf(stderr, "Ekranolog: nie można utworzyć okna: %s\n", r.error().c_str());
    shutdown();
    return 1;
  }
  if (auto r = install_logger(); !r) {
    std::fprintf(stderr, "Ekranolog: nie można uruchomić logowania: %s\n", r.error().c_str());
    shutdown();
    return 1;
  }
  if (auto r = build_tray(); !r) {
    std::fprintf(stderr, "Ekranolog: nie można utworzyć ikony w zasobniku: %s\n",
                 r.error().c_str());
    log::error("tray: {}", r.error());
    shutdown();
    return 1;
  }
  // A termination request from outside ends the program like "Zamknij", so a running
  // recording is finished rather than cut off.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signal_sources_.push_back(g_unix_signal_add(sig, on_termination_signal, this));
  }
  if (!ended_) {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  shutdown();
  return exit_code_;
}

std::expected<void, std::string> Desktop::build_window() {
  GList* list = nullptr;
  for (auto& icon : icons_) list = g_list_append(list, icon.get());
  gtk_window_set_default_icon_list(list);
  g_list_free(list);

  context_.reset(webkit_web_context_new_ephemeral());
  if (!context_) return std::unexpected("WebKitGTK nie utworzył kontekstu");
  webkit_web_context_register_uri_scheme(context_.get(), kScheme, serve_embedded, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_.get()), kScheme);
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  content_.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(),
                                                                              kHandler, nullptr)) {
    return std::unexpected("WebKitGTK odmówił mostu strony");
  }
  g_signal_connect(content_.get(), "script-message-with-reply-received::ekranolog",
                   G_CALLBACK(on_message), this);
  const std::string script = bridge_script(key_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings.get(), FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings.get(), FALSE);

  // The close handler is in place before the window can be shown.
  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(window_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  gtk_widget_set_name(window_.get(), "main");
  gtk_window_set_title(win, "Ekranolog");
  gtk_window_set_role(win, "main");
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(), "settings",
                                       settings.get(), nullptr));
  if (!view_) return std::unexpected("WebKitGTK nie utworzył widoku strony");
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));

  choosers_ = std::make_unique<FolderChooserHub>(win);
  sources::set_folder_chooser(
      [hub = choosers_.get()](const std::string& title, const std::string& current) {
        return hub->choose(title, current);
      });

  gtk_widget_show_all(window_.get());
  gtk_window_present(win);
  compile_content_rules();
  return {};
}

// The page loads once the rules that keep it local are in force.
void Desktop::compile_content_rules() {
  GError* raw = nullptr;
  GCharPtr dir(g_dir_make_tmp("ekranolog-rules-XXXXXX", &raw));
  GErrorPtr err(raw);
  if (!dir) {
    fail(std::string("nie można przygotować reguł strony: ") + (err ? err->message : ""));
    return;
  }
  rule_dir_.path = dir.get();
  rule_store_.reset(webkit_user_content_filter_store_new(dir.get()));
  GBytes* rules = g_bytes_new_static(kLocalOnlyRules.data(), kLocalOnlyRules.size());
  webkit_user_content_filter_store_save(rule_store_.get(), "local-only", rules, nullptr,
                                        on_rules_compiled, this);
  g_bytes_unref(rules);
}

void Desktop::on_rules_compiled(GObject* store, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  GError* raw = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &raw);
  GErrorPtr err(raw);
  if (!filter) {
    self->fail(std::string("WebKitGTK nie przyjął reguł strony: ") + (err ? err->message : ""));
    return;
  }
  if (self->ended_) {
    webkit_user_content_filter_unref(filter);
    return;
  }
  webkit_user_content_manager_add_filter(self->content_.get(), filter);
  webkit_user_content_filter_unref(filter);
  webkit_web_view_load_uri(self->view_, "ekranolog://app/index.html");
}

std::expected<void, std::string> Desktop::install_logger() {
  auto dir = platform::app_log_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = log::install(*dir); !r) return std::unexpected(r.error());
  log::info("shell: okno gotowe, WebKitGTK {}.{}.{}", webkit_get_major_version(),
            webkit_get_minor_version(), webkit_get_micro_version());
  return {};
}

std::expected<void, std::string> Desktop::build_tray() {
  if (icons_.empty()) return std::unexpected("default icon missing");
  GdkPixbuf* icon = icons_.back().get();  // the largest; the tray scales it down
  auto tray = Tray::create(icon, {[this] { show_window(); }, [this] { quit_from_tray(); }});
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  log::info("shell: ikona w zasobniku ({})", tray_->kind());
  return {};
}

// Show, leave the minimised state, take the focus: each asked for on its own.
void Desktop::show_window() {
  if (!window_ || ended_) return;
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_widget_show(window_.get());
  gtk_window_deiconify(win);
  gtk_window_present_with_time(win, gtk_get_current_event_time());
}

void Desktop::quit_from_tray() {
  if (ended_) return;
  {
    std::lock_guard lock(state_.quit_mutex);
    state_.quitting = true;
  }
  log::info("shell: zamykanie z zasobnika");
  // Blocks the GTK thread until every FFmpeg has finished its file; accepted, the program
  // is ending.
  stop_all_for_exit(state_);
  ended_ = true;
  exit_code_ = 0;
  if (loop_running_) gtk_main_quit();
}

void Desktop::fail(const std::string& message) {
  std::fprintf(stderr, "Ekranolog: %s\n", message.c_str());
  log::error("shell: {}", message);
  if (ended_) return;
  {
    std::lock_guard lock(state_.quit_mutex);
    state_.quitting = true;
  }
  stop_all_for_exit(state_);
  ended_ = true;
  exit_code_ = 1;
  if (loop_running_) gtk_main_quit();
}

gboolean Desktop::on_termination_signal(gpointer data) {
  static_cast<Desktop*>(data)->quit_from_tray();
  return G_SOURCE_CONTINUE;
}

gboolean Desktop::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  bool quitting = false;
  {
    std::lock_guard lock(self->state_.quit_mutex);
    quitting = self->state_.quitting;
  }
  if (!quitting) {
    // Closing only hides: a recording goes on and the tray brings the window back.
    gtk_widget_hide(widget);
    return TRUE;
  }
  stop_all_for_exit(self->state_);
  self->ended_ = true;
  if (self->loop_running_) gtk_main_quit();
  return TRUE;  // the window itself is taken down by shutdown()
}

gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_uri(uri)) {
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

void Desktop::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
  auto* self = static_cast<Desktop*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  self->fail(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                 ? "proces strony WebKitGTK przekroczył limit pamięci; program kończy pracę"
                 : "proces strony WebKitGTK uległ awarii; program kończy pracę");
}

void Desktop::serve_embedded(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !is_app_uri(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto& file = embedded::lookup(path ? path : "/");
  std::string_view type = embedded::content_type(file.path);
  type = type.substr(0, type.find(';'));
  // The table's bytes live as long as the program: the stream borrows them.
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
      file.bytes.data(), static_cast<gssize>(file.bytes.size()), nullptr));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(file.bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean Desktop::on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<Desktop*>(data)->on_page_message(value, reply);
  return TRUE;
}

void Desktop::on_page_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  PageReply reply(raw_reply, jsc_value_get_context(value));
  // Only our page, in the top frame, knows this run's key.
  const char* page_uri = webkit_web_view_get_uri(view_);
  nlohmann::json msg;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    msg = nlohmann::json::parse(text.get(), nullptr, false);
  }
  if (!page_uri || !is_app_uri(page_uri) || !msg.is_object() || !msg.contains("key") ||
      msg["key"] != key_ || !msg.contains("op") || !msg["op"].is_string()) {
    reply.fail("odmowa dostępu");
    return;
  }
  const std::string op = msg["op"];
  if (op != "invoke") {
    window_operation(msg, std::move(reply));
    return;
  }
  if (!msg.contains("command") || !msg["command"].is_string()) {
    reply.fail(bridge::unknown_command_text(""));
    return;
  }
  auto args = msg.contains("args") ? msg["args"] : nlohmann::json::object();
  // The answer hops back to this thread; the reply must be answered where it was made.
  auto done = [r = std::make_shared<PageReply>(std::move(reply))](bridge::Answer a) mutable {
    const bool posted = post_to_ui([r, a = std::move(a)] {
      if (a.ok) {
        r->ok(a.body);
      } else {
        r->fail(a.body);
      }
    });
    if (!posted) log::error("shell: odpowiedź dla strony nie dotarła do wątku okna");
  };
  if (!worker_.submit(msg["command"], std::move(args), std::move(done))) {
    // Only while the program ends: the page gets no answer then.
    log::warn("shell: polecenie {} po zamknięciu", msg["command"].get<std::string>());
  }
}

void Desktop::window_operation(const nlohmann::json& msg, PageReply reply) {
  const std::string op = msg["op"];
  GtkWindow* win = GTK_WINDOW(window_.get());
  if (op == "center") {
    center_window();
    reply.ok("null");
    return;
  }
  if (op != "setMinSize" && op != "setSize") {
    reply.fail("nieznana operacja okna: " + op);
    return;
  }
  const auto side = [&](const char* k) -> int {
    if (!msg.contains(k) || !msg[k].is_number()) return 0;
    const double v = msg[k].get<double>();
    return v >= 1 && v <= kMaxSide ? static_cast<int>(v) : 0;
  };
  const int w = side("width"), h = side("height");
  if (w == 0 || h == 0) {
    reply.fail("nieprawidłowy rozmiar okna");
    return;
  }
  if (op == "setMinSize") {
    GdkGeometry geometry{};
    geometry.min_width = w;
    geometry.min_height = h;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  } else {
    gtk_window_resize(win, w, h);
    requested_width_ = w;
    requested_height_ = h;
  }
  reply.ok("null");
}

// Centred in the work area of the window's monitor, using the size last asked for: a
// resize just requested is not reported back by the window manager yet.
void Desktop::center_window() {
  GtkWindow* win = GTK_WINDOW(window_.get());
  GdkDisplay* display = gtk_widget_get_display(window_.get());
  GdkWindow* gdk_win = gtk_widget_get_window(window_.get());
  GdkMonitor* monitor = gdk_win ? gdk_display_get_monitor_at_window(display, gdk_win)
                                : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int w = requested_width_, h = requested_height_;
  if (w <= 0 || h <= 0) gtk_window_get_size(win, &w, &h);
  // The window manager's frame counts too, or the title bar may end up off screen.
  if (gdk_win) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_win, &frame);
    int cw = 0, ch = 0;
    gtk_window_get_size(win, &cw, &ch);
    if (frame.width >= cw && frame.height >= ch) {
      w += frame.width - cw;
      h += frame.height - ch;
    }
  }
  gtk_window_move(win, area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
}

void Desktop::shutdown() {
  ended_ = true;
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  // The worker may be waiting for a chooser: answer it first, then let the worker finish.
  if (choosers_) choosers_->close();
  sources::set_folder_chooser({});
  worker_.stop();
  // Answers already posted for the page are delivered (or dropped) while it still exists.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  tray_.reset();
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (content_) g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  window_.reset();
  view_ = nullptr;
  choosers_.reset();
}

}  // namespace

int run_desktop(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    const auto display = platform::env("DISPLAY");
    std::fprintf(stderr,
                 "Ekranolog: nie można połączyć się z ekranem (DISPLAY=%s). Uruchom program na "
                 "pulpicie X11 albo użyj `ekranolog serve`.\n",
                 display && !display->empty() ? display->c_str() : "nie ustawione");
    return 1;
  }
  g_set_application_name("Ekranolog");
  auto desktop = std::make_unique<Desktop>();
  return desktop->run();
}

}  // namespace ekr::shell
