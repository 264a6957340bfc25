/*
 * Puts the recording's state and menu into the desktop's notification area, through either a
 * StatusNotifier item or an XEmbed icon. Tray::create asks the session bus whether a
 * StatusNotifier host is present and falls back to XEmbed if there is none or the icon files
 * cannot be written. show_state sets the clock, applies phase and tooltip through the subclass,
 * and runs a one-second timer only while recording. Menu items call straight into the Actions held
 * by the tray object, and a lost panel is reported through actions_.lost. Subclass destructors
 * must stop the timer first, because its tick calls their virtual apply.
 */
#include "shell/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <utility>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"
#include "shell/gtk/gtk_util.hpp"

namespace ekr::shell {

namespace {

// Serves as tooltip and title until the first apply replaces it with the state's text.
constexpr const char* kTooltip = "Ekranolog";

// The menu: the recording's two items (the pause one only while recording) above "show"
// and "quit". It is sunk into one owned reference.
struct TrayMenu {
  GObjectPtr<GtkMenu> menu;
  // record and pause are borrowed: they are children of the menu and are valid only as long as it
  // is.
  GtkWidget* record = nullptr;
  GtkWidget* pause = nullptr;

  void show_phase(RecordingPhase phase) const {
    gtk_menu_item_set_label(GTK_MENU_ITEM(record), record_item_label(phase).c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(pause), pause_item_label(phase).c_str());
    gtk_widget_set_visible(pause, phase != RecordingPhase::idle);
  }
};

// The items keep the actions pointer itself, so the Actions must stay at the same address for as
// long as the menu can be used. Both tray classes pass the address of their own member.
TrayMenu build_menu(Tray::Actions* actions) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu has a floating reference. Sinking it makes it an owned one, which m.menu takes over
  // at the end without adding another.
  g_object_ref_sink(menu);
  TrayMenu m;
  m.record = gtk_menu_item_new_with_label(record_item_label(RecordingPhase::idle).c_str());
  m.pause = gtk_menu_item_new_with_label(pause_item_label(RecordingPhase::idle).c_str());
  GtkWidget* show = gtk_menu_item_new_with_label("Pokaż Ekranolog");
  GtkWidget* quit = gtk_menu_item_new_with_label("Zamknij");
  // The swapped connection passes actions as the first argument, so the lambda needs no other
  // parameter. The plus sign turns it into the plain function pointer G_CALLBACK casts.
  g_signal_connect_swapped(m.record, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->record(); }),
                           actions);
  g_signal_connect_swapped(m.pause, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->pause(); }),
                           actions);
  g_signal_connect_swapped(show, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->show(); }),
                           actions);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](Tray::Actions* a) { a->quit(); }),
                           actions);
  for (GtkWidget* item : {m.record, m.pause, gtk_separator_menu_item_new(), show, quit})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);
  // Must follow show_all, which makes every item visible. The pause item stays hidden until
  // show_phase sees a phase other than idle.
  gtk_widget_hide(m.pause);
  m.menu.reset(GTK_MENU(menu));
  return m;
}

// The icon with the state drawn over its lower right quarter: a red dot while recording,
// two bars on amber while paused; the idle icon is the program's own.
GObjectPtr<GdkPixbuf> state_icon(GdkPixbuf* base, RecordingPhase phase) {
  // The idle case shares the base image with one more reference instead of copying it, so the
  // caller owns a reference in every case.
  if (phase == RecordingPhase::idle) return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(base)));
  const int w = gdk_pixbuf_get_width(base), h = gdk_pixbuf_get_height(base);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  gdk_cairo_set_source_pixbuf(cr, base, 0, 0);
  cairo_paint(cr);
  // The radius follows the shorter side, and a 2% margin keeps the disc off the edge. For a 64 by
  // 64 icon r is 19.2 and the centre is 43.52, so the disc ends at 62.72; the outline adds about
  // 0.58 and still fits.
  const double r = 0.3 * std::min(w, h), cx = w - r - 0.02 * w, cy = h - r - 0.02 * h;
  cairo_arc(cr, cx, cy, r, 0, 2 * G_PI);
  if (phase == RecordingPhase::recording)
    cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
  else
    cairo_set_source_rgb(cr, 0.95, 0.65, 0.1);
  // The path is preserved so that the white outline below can stroke the same circle.
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 0.06 * r);
  cairo_stroke(cr);
  if (phase == RecordingPhase::paused) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    // Each bar is 0.3 r wide with a gap of 0.3 r between them, centred on the disc. With r = 20
    // they span -9 to -3 and 3 to 9 around the centre, and are 20 high.
    cairo_rectangle(cr, cx - 0.45 * r, cy - 0.5 * r, 0.3 * r, r);
    cairo_rectangle(cr, cx + 0.15 * r, cy - 0.5 * r, 0.3 * r, r);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // The pixbuf gets its own copy of the pixels, so the surface can be destroyed next.
  GdkPixbuf* pix = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
  cairo_surface_destroy(surface);
  // If the conversion fails, the plain icon stands in, so callers get a usable image without a
  // null check.
  return GObjectPtr<GdkPixbuf>(pix ? pix : GDK_PIXBUF(g_object_ref(base)));
}

constexpr RecordingPhase kPhases[] = {RecordingPhase::idle, RecordingPhase::recording,
                                      RecordingPhase::paused};

// Used as an index into icons_, which has three slots, so the phases must have the values 0 to 2.
std::size_t index_of(RecordingPhase phase) { return static_cast<std::size_t>(phase); }

// The StatusNotifier icon name of each phase (files in the icon folder).
const char* icon_name(RecordingPhase phase) {
  // These are also the base names of the files written by write_icon_file, which is how a host
  // finds them in the folder.
  switch (phase) {
    case RecordingPhase::recording:
      return "ekranolog-recording";
    case RecordingPhase::paused:
      return "ekranolog-paused";
    case RecordingPhase::idle:
      break;
  }
  return "ekranolog";
}

// Asking only a bus that exists: GIO would otherwise try to autolaunch one.
bool status_notifier_host_present() {
  const auto address = platform::env("DBUS_SESSION_BUS_ADDRESS");
  const auto runtime = platform::env("XDG_RUNTIME_DIR");
  // Either sign of a bus is enough: a non-empty address in the environment, or a socket named bus
  // in the runtime folder.
  if (!(address && !address->empty()) && !(runtime && platform::path_exists(*runtime + "/bus"))) {
    return false;
  }
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr err(raw);
  if (!bus) return false;
  // GLib expects the error pointer to be null at each call; the earlier error, if any, already
  // belongs to err.
  raw = nullptr;
  // Blocks the calling thread for up to 2 seconds, and so does the property query below.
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
  // The "(v)" format unpacks the variant inside and hands over a new reference, which is released
  // separately from the reply.
  g_variant_get(reply, "(v)", &value);
  // An answer that is not a boolean counts as yes, in line with the failed query above.
  const bool host =
      !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value) != FALSE;
  g_variant_unref(value);
  g_variant_unref(reply);
  return host;
}

class XEmbedTray final : public Tray {
 public:
  XEmbedTray(GdkPixbuf* icon, Actions actions) : actions_(std::move(actions)) {
    menu_ = build_menu(&actions_);
    // The three images are drawn once here, so a change of phase only swaps a pixbuf.
    for (auto phase : kPhases) icons_[index_of(phase)] = state_icon(icon, phase);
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
  // The clock stops first because its tick would use the icon. Handlers are disconnected before
  // the icon is hidden, so that its leaving the panel is not reported as a lost tray.
  ~XEmbedTray() override {
    stop_clock();
    if (icon_) g_signal_handlers_disconnect_by_data(icon_.get(), this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (icon_) gtk_status_icon_set_visible(icon_.get(), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (menu_.menu) gtk_widget_destroy(GTK_WIDGET(menu_.menu.get()));
  }
  const char* kind() const override { return "XEmbed"; }
  bool shown() const override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return gtk_status_icon_is_embedded(icon_.get()) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

 protected:
  // Also runs on every tick, so the image is set only when the phase differs. shown_phase_ starts
  // as idle, which matches the icon given in the constructor.
  void apply(RecordingPhase phase, const std::string& tooltip) override {
    menu_.show_phase(phase);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (phase != shown_phase_)
      gtk_status_icon_set_from_pixbuf(icon_.get(), icons_[index_of(phase)].get());
    gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    shown_phase_ = phase;
  }

 private:
  // A left-button release brings the window back and, like a right click, opens the menu.
  static gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    // Other buttons are left to GTK, which emits popup-menu for a right click, handled by
    // on_popup.
    if (ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    self->actions_.show();
    gtk_menu_popup_at_pointer(self->menu_.menu.get(), reinterpret_cast<GdkEvent*>(ev));
    return TRUE;
  }
  static void on_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = gtk_status_icon_is_embedded(icon) != FALSE;
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto* self = static_cast<XEmbedTray*>(data);
    // The property changes in both directions; only leaving the panel counts, and the lost
    // callback is optional.
    if (!embedded && self->actions_.lost) self->actions_.lost();
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<XEmbedTray*>(data);
    // With no event given, GTK takes the one it is currently handling.
    gtk_menu_popup_at_pointer(self->menu_.menu.get(), nullptr);
  }

  Actions actions_;
  TrayMenu menu_;
  GObjectPtr<GdkPixbuf> icons_[3];
  RecordingPhase shown_phase_ = RecordingPhase::idle;
  GObjectPtr<GtkStatusIcon> icon_;
};

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(std::string icon_dir, Actions actions) : actions_(std::move(actions)) {
    menu_ = build_menu(&actions_);
    // The folder lets the host resolve the icon name to our own files rather than to the desktop's
    // theme.
    indicator_.reset(app_indicator_new_with_path("com.ekranolog.app", "ekranolog",
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir.c_str()));
    app_indicator_set_title(indicator_.get(), kTooltip);
    app_indicator_set_menu(indicator_.get(), menu_.menu.get());
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_.get(), "connection-changed", G_CALLBACK(on_connection), this);
  }
  // Handlers go before the status turns passive, so this shutdown does not call lost. The
  // indicator is released before the menu it refers to is destroyed.
  ~StatusNotifierTray() override {
    stop_clock();
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    if (menu_.menu) gtk_widget_destroy(GTK_WIDGET(menu_.menu.get()));
  }
  const char* kind() const override { return "StatusNotifier"; }
  // Asks the bus anew on each call, so the result follows panels that come and go, at the price of
  // a possible wait for replies.
  bool shown() const override { return status_notifier_host_present(); }

 protected:
  // The indicator library offers no tooltip; hosts show the
  // title instead (KDE and GNOME's extension on hovering).
  void apply(RecordingPhase phase, const std::string& tooltip) override {
    menu_.show_phase(phase);
    // The constructor already set the idle icon, so the first apply with idle changes only the
    // title. The tooltip passed here is the icon's accessible description.
    if (phase != shown_phase_)
      app_indicator_set_icon_full(indicator_.get(), icon_name(phase), tooltip.c_str());
    app_indicator_set_title(indicator_.get(), tooltip.c_str());
    shown_phase_ = phase;
  }

 private:
  // Only the loss of the connection is passed on; a new connection needs no action.
  static void on_connection(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    if (!connected && self->actions_.lost) self->actions_.lost();
  }

  Actions actions_;
  TrayMenu menu_;
  RecordingPhase shown_phase_ = RecordingPhase::idle;
  GObjectPtr<AppIndicator> indicator_;
};

// StatusNotifier hosts load the icon by name from a folder, so each phase's is written out once.
std::expected<std::string, std::string> write_icon_file(GdkPixbuf* icon) {
  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::string folder = *dir + "/icons";
  if (auto r = platform::create_dirs(folder); !r) return std::unexpected(r.error());
  for (auto phase : kPhases) {
    const auto pix = state_icon(icon, phase);
    GError* raw = nullptr;
    const std::string file = folder + "/" + icon_name(phase) + ".png";
    // The first failure ends the whole export, and create then falls back to XEmbed. The message
    // is copied into the returned string before err frees it.
    if (!gdk_pixbuf_save(pix.get(), file.c_str(), "png", &raw, nullptr)) {
      GErrorPtr err(raw);
      return std::unexpected(err ? err->message : "gdk_pixbuf_save");
    }
  }
  return folder;
}

}  // namespace

// The clock is set first, so later ticks count on from these seconds. Repeating the call while
// recording corrects the time but keeps the running timer, since ticker_ is then not 0.
void Tray::show_state(RecordingPhase phase, uint64_t seconds) {
  clock_.set(phase, seconds);
  apply(phase, tray_tooltip(phase, seconds));
  if (phase == RecordingPhase::recording && ticker_ == 0)
    ticker_ = g_timeout_add_seconds(1, on_tick, this);
  else if (phase != RecordingPhase::recording)
    stop_clock();
}

// 0 stands for no timer, so a repeated call does nothing.
void Tray::stop_clock() {
  if (ticker_ != 0) g_source_remove(ticker_);
  ticker_ = 0;
}

// The text is recomputed from the clock rather than counted up here, so a late tick does not make
// the shown time drift. The timer runs until stop_clock removes it.
gboolean Tray::on_tick(gpointer data) {
  auto* self = static_cast<Tray*>(data);
  self->apply(self->clock_.phase(), tray_tooltip(self->clock_.phase(), self->clock_.seconds()));
  return G_SOURCE_CONTINUE;
}

// A missing icon is the only error returned; trouble with the StatusNotifier route leads to XEmbed
// instead.
std::expected<std::unique_ptr<Tray>, std::string> Tray::create(GdkPixbuf* icon, Actions actions) {
  if (!icon) return std::unexpected("default icon missing");
  if (status_notifier_host_present()) {
    if (auto dir = write_icon_file(icon)) {
      // The actions are moved only on this returning path, so the XEmbed fallback below still
      // finds them intact.
      return std::make_unique<StatusNotifierTray>(*dir, std::move(actions));
    } else {
      log::warn("tray: ikona dla StatusNotifier niedostępna ({}), używam XEmbed", dir.error());
    }
  }
  return std::make_unique<XEmbedTray>(icon, std::move(actions));
}

}  // namespace ekr::shell
