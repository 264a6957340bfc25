// Global shortcuts on Wayland: the GlobalShortcuts portal, one portal session (its own
// GDBus connection) per set of shortcuts bound; their Activated signals are read on a
// thread of its own.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/global_keys.hpp"
#include "platform/linux/portal_session.hpp"

namespace ekr::platform {
namespace {

using portal::Variant;

// The form freedesktop's shortcut triggers take: modifiers CTRL, SHIFT, ALT, LOGO, then the keysym.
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
    end_session();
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
    if (signal_ctx_) g_main_context_unref(signal_ctx_);
  }

  std::expected<void, std::string> start() {
    // The portal's front end offers the interface only when a backend implements it.
    portal::PortalSession probe(portal::kGlobalShortcuts);
    if (auto r = probe.connect(); !r) return std::unexpected(r.error());
    if (probe.property("version") == 0)
      return std::unexpected(std::string("pulpit nie ma portalu GlobalShortcuts"));
    signal_ctx_ = g_main_context_new();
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
    // A session's shortcuts are bound once: new ones take a new session (and connection).
    end_session();
    auto session = std::make_unique<portal::PortalSession>(portal::kGlobalShortcuts);
    if (auto r = session->connect(); !r) return std::unexpected(r.error());
    // Some backends (KDE Plasma 5.27) name the desktop's record of our shortcuts after the
    // session's token: the same token each time finds what the user bound there.
    if (auto r = session->create("ekranolog"); !r) return std::unexpected(r.error());
    // Subscribed on the signal thread, whose context is its thread-default there: the
    // signals are then dispatched there.
    struct Subscribe {
      PortalKeys* self;
      GDBusConnection* conn;
      std::promise<guint> id;
    } sub{this, session->connection(), {}};
    auto id = sub.id.get_future();
    g_main_context_invoke(
        signal_ctx_,
        [](gpointer data) {
          auto* s = static_cast<Subscribe*>(data);
          s->id.set_value(g_dbus_connection_signal_subscribe(
              s->conn, "org.freedesktop.portal.Desktop", portal::kGlobalShortcuts, "Activated",
              "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params,
                 gpointer self) { static_cast<PortalKeys*>(self)->on_activated(params); },
              s->self, nullptr));
          return G_SOURCE_REMOVE;
        },
        &sub);
    activated_sub_ = id.get();
    const std::string handle = session->handle();
    {
      std::lock_guard l(session_mutex_);
      session_ = std::move(session);
      handle_ = handle;
    }
    // The desktop may ask the user about new shortcuts in a dialog (GNOME); the caller waits
    // for the answer, so not for ever.
    auto bound = session_->request(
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
          return g_variant_new("(oa(sa{sv})sa{sv})", handle.c_str(), &list, "", o);
        },
        std::chrono::seconds(60));
    if (!bound) return std::unexpected(bound.error());
    // The answer to BindShortcuts lists what was bound; the desktop's own list says the same
    // where it keeps a combination the user chose in its settings.
    auto listed = session_->request(
        "ListShortcuts",
        [&](GVariantBuilder* o) { return g_variant_new("(oa{sv})", handle.c_str(), o); },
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
      if (!session || handle_ != session) return;
    }
    if (id) activated_(id);
  }

  // Closes the session; no press of it is passed on after this.
  void end_session() {
    std::unique_ptr<portal::PortalSession> session;
    {
      std::lock_guard l(session_mutex_);
      session.swap(session_);
      handle_.clear();
    }
    if (!session) return;
    if (activated_sub_) g_dbus_connection_signal_unsubscribe(session->connection(), activated_sub_);
    activated_sub_ = 0;
  }

  Activated activated_;
  GMainContext* signal_ctx_ = nullptr;  // Activated, on thread_
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex bind_mutex_;     // one bind() at a time
  std::mutex session_mutex_;  // handle_ is read on thread_
  std::unique_ptr<portal::PortalSession> session_;
  std::string handle_;
  guint activated_sub_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<ShortcutPortal>, std::string> ShortcutPortal::open(
    Activated activated) {
  auto keys = std::make_unique<PortalKeys>(std::move(activated));
  if (auto r = keys->start(); !r) return std::unexpected(r.error());
  return keys;
}

}  // namespace ekr::platform
