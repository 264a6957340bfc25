// Global shortcuts on Wayland: the GlobalShortcuts portal over a private GDBus connection.
// The portal ends a session with the connection that made it, so the connection lives as
// long as the object; its Activated signals are read on a thread of its own.
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/global_keys.hpp"

namespace ekr::platform {
namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string error_text(GError*& err) {
  std::string text = err ? err->message : "nieznany błąd";
  g_clear_error(&err);
  return text;
}

// The shortcuts specification's form: modifiers CTRL, SHIFT, ALT, LOGO, then the keysym.
std::string portal_trigger(const KeyCombo& c) {
  std::string t;
  if (c.ctrl) t += "CTRL+";
  if (c.shift) t += "SHIFT+";
  if (c.alt) t += "ALT+";
  if (c.super) t += "LOGO+";
  static const std::map<std::string, std::string, std::less<>> keysyms = {
      {"Space", "space"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
  const auto it = keysyms.find(c.key);
  if (it != keysyms.end()) return t + it->second;
  // Letters are keysyms in lower case ("a"); F-keys, digits and the rest are their names.
  if (c.key.size() == 1 && c.key[0] >= 'A' && c.key[0] <= 'Z')
    return t + static_cast<char>(c.key[0] - 'A' + 'a');
  return t + c.key;
}

// a(sa{sv}) of what the desktop bound: each id and its "trigger_description".
std::vector<BoundShortcut> bound_of(GVariant* results) {
  std::vector<BoundShortcut> out;
  Variant list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list.get());
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    Variant owned(props);
    const gchar* trigger = nullptr;
    g_variant_lookup(props, "trigger_description", "&s", &trigger);
    out.push_back({id, trigger ? trigger : ""});
  }
  return out;
}

class PortalKeys final : public ShortcutPortal {
 public:
  explicit PortalKeys(Activated activated) : activated_(std::move(activated)) {}

  ~PortalKeys() override {
    close_session();
    if (loop_) {
      // Quit from inside the loop: a quit before the thread has entered it would be lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, signal_ctx_);
      g_source_unref(quit);
      if (thread_.joinable()) thread_.join();
      g_main_loop_unref(loop_);
    }
    if (conn_) {
      if (activated_sub_) g_dbus_connection_signal_unsubscribe(conn_, activated_sub_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    if (signal_ctx_) g_main_context_unref(signal_ctx_);
    if (request_ctx_) g_main_context_unref(request_ctx_);
  }

  std::expected<void, std::string> connect() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return std::unexpected("brak magistrali sesji D-Bus: " + error_text(err));
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err);
    g_free(address);
    if (!conn_) return std::unexpected("nie można połączyć się z D-Bus: " + error_text(err));
    // The exit-on-close default would end the whole program with the bus.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    std::string sender = g_dbus_connection_get_unique_name(conn_) + 1;
    std::replace(sender.begin(), sender.end(), '.', '_');
    sender_ = sender;

    // The portal's front end offers the interface only when a backend implements it.
    Variant version(g_dbus_connection_call_sync(
        conn_, kBus, kObject, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &err));
    if (!version)
      return std::unexpected("pulpit nie ma portalu GlobalShortcuts: " + error_text(err));

    request_ctx_ = g_main_context_new();
    signal_ctx_ = g_main_context_new();
    g_main_context_push_thread_default(signal_ctx_);
    activated_sub_ = g_dbus_connection_signal_subscribe(
        conn_, kBus, kShortcuts, "Activated", kObject, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params,
           gpointer self) { static_cast<PortalKeys*>(self)->on_activated(params); },
        this, nullptr);
    g_main_context_pop_thread_default(signal_ctx_);
    loop_ = g_main_loop_new(signal_ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(signal_ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(signal_ctx_);
    });
    return {};
  }

  std::expected<std::vector<BoundShortcut>, std::string> bind(
      const std::vector<PortalShortcut>& shortcuts) override {
    std::lock_guard lock(bind_mutex_);
    // A session's shortcuts are bound once: new ones take a new session.
    close_session();
    auto created = request(
        "CreateSession",
        [&](GVariantBuilder* o) {
          // Some backends (KDE Plasma 5.27) name the desktop's record of our shortcuts after
          // the session's token: the same token each time finds what the user bound there.
          g_variant_builder_add(o, "{sv}", "session_handle_token",
                                g_variant_new_string("ekranolog"));
          return g_variant_new("(a{sv})", o);
        },
        std::chrono::seconds(30));
    if (!created) return std::unexpected(created.error());
    const gchar* h = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &h))
      return std::unexpected(std::string("CreateSession: brak sesji w odpowiedzi"));
    {
      std::lock_guard l(session_mutex_);
      session_ = h;
    }
    const std::string session = h;
    // The desktop may ask the user about new shortcuts in a dialog (GNOME); the caller waits
    // for the answer, so not for ever.
    auto bound = request(
        "BindShortcuts",
        [&](GVariantBuilder* o) {
          GVariantBuilder list;
          g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& s : shortcuts) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description",
                                  g_variant_new_string(s.description.c_str()));
            if (s.preferred)
              g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                    g_variant_new_string(portal_trigger(*s.preferred).c_str()));
            g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &props);
          }
          return g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &list, "", o);
        },
        std::chrono::seconds(60));
    if (!bound) return std::unexpected(bound.error());
    // The answer to BindShortcuts lists what was bound; the desktop's own list says the same
    // where it keeps a combination the user chose in its settings.
    auto listed = request(
        "ListShortcuts",
        [&](GVariantBuilder* o) { return g_variant_new("(oa{sv})", session.c_str(), o); },
        std::chrono::seconds(5));
    return bound_of(listed ? listed->get() : bound->get());
  }

 private:
  void on_activated(GVariant* params) {
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    g_variant_get_child(params, 1, "&s", &id);
    {
      std::lock_guard l(session_mutex_);
      if (!session || session_ != session) return;
    }
    if (id) activated_(id);
  }

  void close_session() {
    std::string session;
    {
      std::lock_guard l(session_mutex_);
      session.swap(session_);
    }
    if (!conn_ || session.empty()) return;
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, kBus, session.c_str(),
                                              "org.freedesktop.portal.Session", "Close", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (r) g_variant_unref(r);
    g_clear_error(&err);
  }

  // Calls METHOD whose answer comes later as its Request's Response signal. `args` gets the
  // options dictionary with our handle_token in it and returns the call's arguments.
  std::expected<Variant, std::string> request(
      const char* method, const std::function<GVariant*(GVariantBuilder*)>& args,
      std::chrono::milliseconds limit) {
    const std::string token = "ekranolog" + std::to_string(++counter_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    struct Answer {
      bool done = false;
      uint32_t code = 2;
      Variant results;
    } answer;
    g_main_context_push_thread_default(request_ctx_);
    const guint sub = g_dbus_connection_signal_subscribe(
        conn_, kBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &a->code, &results);
          a->results.reset(results);
          a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GError* err = nullptr;
    Variant reply(g_dbus_connection_call_sync(conn_, kBus, kObject, kShortcuts, method,
                                              args(&options), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err));
    bool timed_out = false;
    if (reply) {
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, request_ctx_);
      while (!answer.done && !timed_out) g_main_context_iteration(request_ctx_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(conn_, sub);
    // A Response already queued for the context would otherwise run after `answer` is gone.
    while (g_main_context_iteration(request_ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(request_ctx_);
    if (!reply) return std::unexpected(std::string(method) + ": " + error_text(err));
    if (!answer.done) return std::unexpected(std::string(method) + ": brak odpowiedzi portalu");
    if (answer.code == 1) return std::unexpected(std::string("odrzucone przez użytkownika"));
    if (answer.code != 0)
      return std::unexpected(std::string(method) + ": portal odmówił (kod " +
                             std::to_string(answer.code) + ")");
    return std::move(answer.results);
  }

  Activated activated_;
  GDBusConnection* conn_ = nullptr;
  GMainContext* request_ctx_ = nullptr;  // the Response signals of bind(), on its caller
  GMainContext* signal_ctx_ = nullptr;   // Activated, on thread_
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint activated_sub_ = 0;
  std::string sender_;
  std::mutex bind_mutex_;     // one bind() at a time
  std::mutex session_mutex_;  // session_ is read on thread_
  std::string session_;
  uint64_t counter_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<ShortcutPortal>, std::string> ShortcutPortal::open(
    Activated activated) {
  auto keys = std::make_unique<PortalKeys>(std::move(activated));
  if (auto r = keys->connect(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace ekr::platform
