/*
 * Puts the application's icon and menu into whichever tray the desktop offers. Tray::create() asks
 * the session bus for a StatusNotifier host and, if there is one, writes the icon to disk and uses
 * an indicator; without a host, or when the icon cannot be written, it falls back to an XEmbed
 * status icon. Both variants build the same menu over the actions they hold and report through the
 * optional lost action when their tray disappears.
 */
#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"
#include "shell/gtk/gtk_util.hpp"

namespace ekr::shell {

namespace {

constexpr const char* kTooltip = "Ekranolog";

// The two plain items, "show" then "quit"; the menu is sunk into one owned reference.
GObjectPtr<GtkMenu> build_menu(Tray::Actions* actions) {
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* show = gtk_menu_item_new_with_label("Pokaż Ekranolog");
  GtkWidget* quit = gtk_menu_item_new_with_label("Zamknij");
  // The items keep a bare pointer to the actions, so these must outlive the menu. show and quit
  // are called unchecked and have to be set; just lost may be empty.
  g_signal_connect_swapped(show, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->show(); }),
                           actions);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->quit(); }),
                           actions);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);
  return GObjectPtr<GtkMenu>(GTK_MENU(menu));
}

// Asking only a bus that exists: GIO would otherwise try to autolaunch one.
bool status_notifier_host_present() {
  const auto address = platform::env("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = platform::env("XDG_RUNTIME_DIR");
  // Passes with a non-empty address or an existing socket path: with no address and
  // XDG_RUNTIME_DIR at /run/user/1000, /run/user/1000/bus has to exist.
  if (!(address && !address->empty()) && !(runtime && platform::path_exists(*runtime + "/bus"))) {
    return false;
  }
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!bus) return false;
  raw = nullptr;
  // NameHasOwner is answered by the bus itself and does not start a watcher. The call blocks for
  // up to 2000 ms, and so does the query further down, so a silent bus can hold the caller for
  // about four seconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  err.reset(raw);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return false;
  // A watcher alone shows nothing: some panel must have registered as its host.
  raw = nullptr;
  reply = g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw);
  err.reset(raw);
  if (!reply) return true;  // a watcher that cannot say is taken at its word
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Only an explicit FALSE counts as no host; a value of another type is accepted, like the
  // missing reply above.
  const bool host =
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

class XEmbedTray final : public Tray {
 public:
  XEmbedTray(GdkPixbuf* icon, Actions actions) : actions_(std::move(actions)) {
    // Takes the address of the member, not of the parameter, which was moved from and is gone
    // after the constructor.
    menu_ = build_menu(&actions_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    icon_.reset(gtk_status_icon_new_from_pixbuf(icon));
    gtk_status_icon_set_tooltip_text(icon_.get(), kTooltip);
    gtk_status_icon_set_title(icon_.get(), kTooltip);
    gtk_status_icon_set_name(icon_.get(), "ekranolog");
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon_.get(), "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(on_embedded), this);
  }
  ~XEmbedTray() override {
    // Disconnected before hiding: the hidden icon is no longer embedded, and that change would
    // otherwise be reported as a lost tray.
    if (icon_) g_signal_handlers_disconnect_by_data(icon_.get(), this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon_) gtk_status_icon_set_visible(icon_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  }
  const char* kind() const override { return "XEmbed"; }
  bool shown() const override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_is_embedded(icon_.get()) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 private:
  // A left-button release brings the window back and, like a right click, opens the menu.
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    // Other buttons are passed on, which leaves the right click to the popup-menu signal.
    if (ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    self->actions_.show();
    gtk_menu_popup_at_pointer(self->menu_.get(), reinterpret_cast<GdkEvent*>(ev));
    return TRUE;
  }
  static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = gtk_status_icon_is_embedded(icon) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto* self = static_cast<XEmbedTray*>(data);
    // Runs on each change of the property, but matters just when the icon has left its tray.
    if (!embedded && self->actions_.lost) self->actions_.lost();
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    gtk_menu_popup_at_pointer(self->menu_.get(), nullptr);
  }

  // Declared before the menu, whose items point into it, so it is destroyed after the menu.
  Actions actions_;
  GObjectPtr<GtkMenu> menu_;
  GObjectPtr<GtkStatusIcon> icon_;
};

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(std::string icon_dir, Actions actions) : actions_(std::move(actions)) {
    menu_ = build_menu(&actions_);
    // The second name is the icon's, looked up in icon_dir; it has to match the ekranolog.png that
    // write_icon_file() saves.
    indicator_.reset(app_indicator_new_with_path("com.ekranolog.app", "ekranolog",
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir.c_str()));
    app_indicator_set_title(indicator_.get(), kTooltip);
    app_indicator_set_menu(indicator_.get(), menu_.get());
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_.get(), "connection-changed", G_CALLBACK(on_connection), this);
  }
  ~StatusNotifierTray() override {
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    // Released before the menu it was given is destroyed.
    indicator_.reset();
    if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_.get()));
  }
  const char* kind() const override { return "StatusNotifier"; }
  // Not cached: each call queries the bus again and can block as long as those queries take.
  bool shown() const override { return status_notifier_host_present(); }

 private:
  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    if (!connected && self->actions_.lost) self->actions_.lost();
  }

  Actions actions_;
  GObjectPtr<GtkMenu> menu_;
  GObjectPtr<AppIndicator> indicator_;
};

// StatusNotifier hosts load the icon by name from a folder, so it is written out once.
std::expected<std::string, std::string> write_icon_file(GdkPixbuf* icon) {
  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string folder = *dir + "/icons";
  if (auto r = platform::create_dirs(folder); !r) return std::unexpected(r.error());
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(icon, (folder + "/ekranolog.png").c_str(), "png", &raw, nullptr)) {
    GErrorPtr err(raw);
    return std::unexpected(err ? err->message : "gdk_pixbuf_save");
  }
  // The folder, not the file: the indicator takes a search path and an icon name.
  return folder;
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(GdkPixbuf* icon, Actions actions) {
  if (!icon) return std::unexpected("default icon missing");
  if (status_notifier_host_present()) {
    if (auto dir = write_icon_file(icon)) {
      return std::make_unique<StatusNotifierTray>(*dir, std::move(actions));
    } else {
      log::warn("tray: ikona dla StatusNotifier niedostępna ({}), używam XEmbed", dir.error());
    }
  }
  // The actions are still intact here, since the move above happens only on the path that returns.
  return std::make_unique<XEmbedTray>(icon, std::move(actions));
}

}  // namespace ekr::shell
