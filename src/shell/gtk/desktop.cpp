/*
 * Runs the desktop program on GTK. run_desktop claims the single instance, initialises GTK,
 * decodes the icons and hands over to a GtkDesktop, whose app_ drives it back through the
 * WindowHost overrides. User actions travel the other way: the close button, the tray's entries
 * and termination signals end in calls on app_. The window, page, tray and notifications are built
 * in separate steps and may be null, so the overrides test them before use. Teardown has an order:
 * release_worker frees a worker waiting for a folder chooser and unregisters that chooser, and
 * only then may take_down destroy the objects.
 */
#include "shell/desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/logger.hpp"
#include "platform/session.hpp"
#include "shell/desktop_app.hpp"
#include "shell/gtk/folder_chooser.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window_ops.hpp"
#include "shell/instance_link.hpp"
#include "shell/recording_view.hpp"
#include "sources/folders.hpp"

namespace ekr::shell {

namespace {

// The first pair is the size the window opens with, the second the smallest it may be given; the
// default has to stay at or above the minimum in both directions.
constexpr int kWidth = 440, kHeight = 660, kMinWidth = 380, kMinHeight = 560;

// Decodes the compiled-in PNGs in the order app_icon_pngs() gives them, smallest first; build_tray
// relies on that order. One image that does not decode fails the whole load, and so does an empty
// result, so a caller that gets a vector has at least one icon.
std::expected<std::vector<GObjectPtr<GdkPixbuf>>, std::string> load_icons() {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  for (const auto& png : app_icon_pngs()) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) break;
    GError* raw = nullptr;
    // Closing the loader tells it that the data is complete, and its result counts as much as that
    // of the write. The && skips the close after a failed write, so raw is filled at most once.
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
    // The loader owns the pixbuf it returns. The extra reference keeps the image alive when the
    // loader is released at the end of this turn.
    icons.emplace_back(GDK_PIXBUF(g_object_ref(pix)));
  }
  if (icons.empty()) return std::unexpected("default icon missing");
  return icons;
}

// The GTK desktop: the window with the page in WebKitGTK, the tray icon and the desktop's
// notifications.
class GtkDesktop final : public WindowHost {
 public:
  GtkDesktop(std::vector<GObjectPtr<GdkPixbuf>> icons,
             std::unique_ptr<platform::InstanceListener> instance)
      : app_(*this, std::move(instance)), icons_(std::move(icons)) {}
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  int run() { return app_.run(); }

  std::expected<void, std::string> build_window() override;
  void logging_started(const std::string& log_dir) override;
  std::expected<void, std::string> build_tray() override;
  std::expected<void, std::string> open() override;
  void run_loop() override;
  void stop_loop(int exit_code) override;
  void release_worker() override;
  void take_down() override;
  void report_failed_start(const std::string& text) override;

  // The shell:: qualifier picks the free function; a plain post_to_ui here would find this member
  // again and call itself without end.
  bool post_to_ui(std::move_only_function<void()> fn) override {
    return shell::post_to_ui(std::move(fn));
  }
  // Without a page, before build_window has made one or after take_down, the event is dropped.
  void push_event(const std::string& json) override {
    if (page_) page_->push_event(json);
  }
  void show_state(RecordingPhase phase, uint64_t seconds) override {
    if (tray_) tray_->show_state(phase, seconds);
  }
  // Being visible is not enough: a window that is shown but does not have the focus counts as out
  // of view.
  bool window_in_view() override {
    return window_ && gtk_widget_get_visible(window_.get()) &&
           gtk_window_is_active(GTK_WINDOW(window_.get()));
  }
  // The empty folder gives a notification without a click action.
  void tell_failed_command(const std::string& text) override {
    if (notifications_) notifications_->notify("Ekranolog", text, "");
  }
  void tell_end(const EndNotice& notice) override {
    if (notifications_) notifications_->notify(notice.summary, notice.body, notice.folder);
  }
  void show_window() override;
  void close_page() override {
    if (page_) page_->close();
  }
  bool tray_shown() override { return tray_ && tray_->shown(); }
  void hide_window() override {
    if (window_) gtk_widget_hide(window_.get());
  }
  void minimise_window() override {
    if (window_) gtk_window_iconify(GTK_WINDOW(window_.get()));
  }

 private:
  void tray_lost();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_termination_signal(gpointer self);

  // First: the state and the worker outlive everything below that uses them.
  DesktopApp app_;
  std::vector<GObjectPtr<GdkPixbuf>> icons_;
  WidgetPtr window_;
  std::unique_ptr<GtkWindowOperations> window_ops_;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<FolderChooserHub> choosers_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifications> notifications_;
  // GLib source ids of the termination signals, added by open() and removed by release_worker().
  std::vector<guint> signal_sources_;
  // True only while gtk_main() runs, so that stop_loop() does not ask GTK to quit a loop that is
  // not there.
  bool loop_running_ = false;
};

// Builds everything while the window is still hidden, and shows it only once the page exists. If
// the page cannot be created, the error is returned and the window has never been on screen.
std::expected<void, std::string> GtkDesktop::build_window() {
  GList* list = nullptr;
  // The list only borrows the pixbufs. GTK takes its own references to them, so g_list_free()
  // releases the list nodes and icons_ keeps its ownership.
  for (auto& icon : icons_) list = g_list_append(list, icon.get());
  gtk_window_set_default_icon_list(list);
  g_list_free(list);

  // The close handler is in place before the window can be shown.
  window_.reset(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* win = GTK_WINDOW(window_.get());
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), this);
  gtk_widget_set_name(window_.get(), "main");
  gtk_window_set_title(win, "Ekranolog");
  gtk_window_set_role(win, "main");
  gtk_window_set_default_size(win, kWidth, kHeight);
  gtk_window_set_resizable(win, TRUE);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  window_ops_ = std::make_unique<GtkWindowOperations>(win, kWidth, kHeight);
  window_ops_->set_min_size(kMinWidth, kMinHeight);

  // The page keeps working with the window and window_ops_, so both are made before it. Its
  // failure callback leads to app_.fail().
  auto page = PageView::create(win, *window_ops_, app_.worker(), app_.key(),
                               [this](const std::string& message) { app_.fail(message); });
  if (!page) return std::unexpected(page.error());
  page_ = std::move(*page);

  choosers_ = std::make_unique<FolderChooserHub>(win);
  // The lambda holds a plain pointer to the hub. release_worker() replaces it with an empty
  // function before take_down() destroys the hub; the other order would leave the pointer
  // dangling.
  sources::set_folder_chooser(
      [hub = choosers_.get()](const std::string& title, const std::string& current) {
        return hub->choose(title, current);
      });

  gtk_widget_show_all(window_.get());
  gtk_window_present(win);
  // Loading comes last, so the chooser is already registered when the page starts to send
  // commands.
  page_->load();
  return {};
}

void GtkDesktop::logging_started(const std::string&) {
  log::info("shell: okno gotowe, WebKitGTK {}.{}.{}", webkit_get_major_version(),
            webkit_get_minor_version(), webkit_get_micro_version());
}

// A tray that cannot be made is returned as an error before notifications are connected. Missing
// notifications are no error: connect() may give nullptr, and the tell_ methods then do nothing.
std::expected<void, std::string> GtkDesktop::build_tray() {
  if (icons_.empty()) return std::unexpected("default icon missing");
  GdkPixbuf* icon = icons_.back().get();  // the largest; the tray scales it down
  auto tray = Tray::create(icon, {.record = [this] { app_.tray_command("toggle_recording"); },
                                  .pause = [this] { app_.tray_command("toggle_pause"); },
                                  .show = [this] { show_window(); },
                                  .quit = [this] { app_.quit(); },
                                  .lost = [this] { tray_lost(); }});
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  log::info("shell: ikona w zasobniku ({})", tray_->kind());
  notifications_ = Notifications::connect();
  return {};
}

std::expected<void, std::string> GtkDesktop::open() {
  // A termination request from outside ends the program like "Zamknij", so a running
  // recording is finished rather than cut off.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib runs the handler from the main loop and not inside the signal itself, so
    // on_termination_signal() may call ordinary code such as app_.quit().
    signal_sources_.push_back(g_unix_signal_add(sig, on_termination_signal, this));
  }
  return {};
}

void GtkDesktop::run_loop() {
  loop_running_ = true;
  gtk_main();
  loop_running_ = false;
}

// gtk_main_quit() carries no result, so the exit code is not used here.
void GtkDesktop::stop_loop(int) {
  if (loop_running_) gtk_main_quit();
}

void GtkDesktop::report_failed_start(const std::string& text) {
  std::fprintf(stderr, "Ekranolog: %s\n", text.c_str());
}

// Show, leave the minimised state, take the focus: each asked for on its own.
void GtkDesktop::show_window() {
  if (!window_ || app_.ended()) return;
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_widget_show(window_.get());
  gtk_window_deiconify(win);
  // The time of the event being handled lets the window manager see that the user asked for the
  // focus. Outside an event GTK returns GDK_CURRENT_TIME, which carries no such proof.
  gtk_window_present_with_time(win, gtk_get_current_event_time());
}

// The tray that could bring a hidden window back is gone (its panel ended or crashed): the
// window comes back minimised rather than staying out of reach.
void GtkDesktop::tray_lost() {
  // A window that is still visible needs no rescue, and one that is ending must not come back.
  if (!window_ || app_.ended() || gtk_widget_get_visible(window_.get())) return;
  log::warn("shell: ikona w zasobniku zniknęła, okno wraca zminimalizowane");
  // Asked for while the window is hidden, the minimised state applies from the moment it is shown;
  // showing first could put it in front of the user's work.
  gtk_window_iconify(GTK_WINDOW(window_.get()));
  gtk_widget_show(window_.get());
}

gboolean GtkDesktop::on_termination_signal(gpointer data) {
  static_cast<GtkDesktop*>(data)->app_.quit();
  // Keeps the source installed, so a repeated signal arrives here too and the stored id stays
  // valid for release_worker() to remove.
  return G_SOURCE_CONTINUE;
}

// Returning TRUE keeps GTK from destroying the window on its own; app_ decides what closing means.
gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkDesktop*>(data)->app_.close_requested();
  return TRUE;  // the window itself is taken down by take_down()
}

void GtkDesktop::release_worker() {
  for (guint id : signal_sources_) g_source_remove(id);
  signal_sources_.clear();
  // The worker may be waiting for a chooser: answer it first, then let the worker finish.
  if (choosers_) choosers_->close();
  // Drops the function that points at the hub. The hub object itself lives on until take_down().
  sources::set_folder_chooser({});
}

// Each turn of the loop runs work that is ready without blocking; it stops at the first turn with
// nothing to do, or after 100, so sources that keep posting cannot hold up the exit.
void GtkDesktop::take_down() {
  // Answers already posted for the page are delivered (or dropped) while it still exists.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // The tray and the notifications go first because their callbacks reach back into this object.
  // The page goes before the window that contains it, and the window's handlers are disconnected
  // before it is destroyed.
  tray_.reset();
  notifications_.reset();
  page_.reset();
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  window_.reset();
  window_ops_.reset();
  choosers_.reset();
}

}  // namespace

// Returns the process exit code: that of the claim when it has settled the start, 1 when there is
// no display or no icon, else the result of the run.
int run_desktop(int argc, char** argv) {
  // A second start shows the first one's window; it needs no display of its own for that.
  auto claim = claim_or_show_running();
  if (claim.exit_code) return *claim.exit_code;
  // Not fatal: the program goes on with a null listener and only loses commands from the command
  // line.
  if (!claim.listener)
    std::fprintf(stderr, "Ekranolog: polecenia z wiersza poleceń nie będą działać: %s\n",
                 claim.error.c_str());
  // Unlike gtk_init(), this form returns false without a display instead of ending the process,
  // which leaves room for the message below.
  if (!gtk_init_check(&argc, &argv)) {
    const auto display = platform::env("DISPLAY");
    std::fprintf(stderr,
                 "Ekranolog: nie można połączyć się z ekranem (DISPLAY=%s). Uruchom program na "
                 "pulpicie X11 albo użyj `ekranolog serve`.\n",
                 display && !display->empty() ? display->c_str() : "nie ustawione");
    return 1;
  }
  g_set_application_name("Ekranolog");
  auto icons = load_icons();
  if (!icons) {
    std::fprintf(stderr, "Ekranolog: %s\n", icons.error().c_str());
    return 1;
  }
  auto desktop = std::make_unique<GtkDesktop>(std::move(*icons), std::move(claim.listener));
  return desktop->run();
}

}  // namespace ekr::shell
