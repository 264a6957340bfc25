/*
 * Shows desktop notifications over the session bus and opens a folder when one is clicked.
 * notify() sends the request without waiting; on_sent() receives the server's id and files the
 * folder under it in folders_. on_signal() later looks the id up when the user clicks, and forgets
 * it when the notification closes. A reply can arrive after the object is gone, so each request
 * carries a weak link to alive_ that is checked before the object is touched.
 */
#include "shell/gtk/notifications.hpp"

#include <utility>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"

namespace ekr::shell {

namespace {

// The same string serves as the bus name and as the interface name in the calls below.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// What one request in flight needs when its reply comes. self may be used only after alive has
// been locked and found true.
struct Pending {
  std::weak_ptr<bool> alive;
  Notifications* self;
  std::string folder;
};

}  // namespace

std::unique_ptr<Notifications> Notifications::connect() {
  // Asking only a bus that exists: GIO would otherwise try to autolaunch one.
  const auto address = platform::env("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = platform::env("XDG_RUNTIME_DIR");
  // Either an address is set or the usual socket exists: with XDG_RUNTIME_DIR at /run/user/1000
  // the path tested is /run/user/1000/bus.
  if (!(address && !address->empty()) && !(runtime && platform::path_exists(*runtime + "/bus")))
    return nullptr;
  GError* raw = nullptr;
  // GIO shares one session connection within the process; the reference returned here passes to
  // bus_.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr err(raw);
  if (!bus) {
    log::warn("notifications: brak magistrali sesji ({})", err ? err->message : "?");
    return nullptr;
  }
  return std::unique_ptr<Notifications>(new Notifications(bus));
}

Notifications::Notifications(GDBusConnection* bus) : bus_(bus) {
  // The null member name lets every signal of the interface through, and on_signal() sorts them by
  // name.
  subscription_ =
      g_dbus_connection_signal_subscribe(bus_.get(), kService, kService, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

Notifications::~Notifications() {
  *alive_ = false;
  // The connection can outlive this object, so a subscription left in place would call on_signal()
  // with a dead pointer.
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void Notifications::notify(const std::string& summary, const std::string& body,
                           const std::string& folder) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are a flat list of key and label pairs, so these two strings make one action. Without
  // a folder the list stays empty.
  if (!folder.empty()) {
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Otwórz folder");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("ekranolog"));
  // Ownership passes through the C callback: on_sent() takes the pointer back and frees it, on
  // failure as well.
  auto* pending = new Pending{alive_, this, folder};
  // The 0 asks for a new notification rather than replacing one, -1 leaves the display time to the
  // server, and 5000 is the limit in milliseconds for its reply. g_variant_new() consumes both
  // builders.
  g_dbus_connection_call(bus_.get(), kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "Ekranolog", 0u, "ekranolog",
                                       summary.c_str(), body.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_sent,
                         pending);
}

void Notifications::on_sent(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw);
  GErrorPtr err(raw);
  if (!reply) {
    log::warn("notifications: powiadomienie nie zostało pokazane ({})", err ? err->message : "?");
    return;
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  log::info("notifications: pokazano powiadomienie {}", id);
  const auto alive = pending->alive.lock();
  // Only a notification with a folder is remembered; the others have nothing to open.
  if (alive && *alive && !pending->folder.empty())
    pending->self->folders_[id] = std::move(pending->folder);
}

// The parameter type is checked before unpacking, because g_variant_get() requires a format that
// matches the value.
void Notifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* signal, GVariant* params, gpointer data) {
  auto* self = static_cast<Notifications*>(data);
  const std::string name = signal ? signal : "";
  if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    // Erasing an id that is not in the map does nothing, so closures of other programs'
    // notifications are harmless here.
    self->folders_.erase(id);
    return;
  }
  if (name != "ActionInvoked" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const gchar* action = nullptr;
  // The & form lends a pointer into params, so action must not be freed.
  g_variant_get(params, "(u&s)", &id, &action);
  (void)action;  // the click and the "open folder" button do the same
  const auto it = self->folders_.find(id);
  if (it == self->folders_.end()) return;  // another program's, or already handled
  const std::string folder = it->second;
  GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  GError* raw = nullptr;
  // The desktop's own handler of folders (its file manager), as a double click would.
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    GErrorPtr err(raw);
    log::warn("notifications: nie można otworzyć folderu {} ({})", folder,
              err ? err->message : "?");
    return;
  }
  log::info("notifications: otwarto folder {}", folder);
}

}  // namespace ekr::shell
