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
#include "recording/app_state.hpp"
#include "recording/controller.hpp"
#include "shell/command_worker.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/gtk/folder_chooser.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/gtk/notifications.hpp"
#include "shell/gtk/page_view.hpp"
#include "shell/gtk/tray.hpp"
#include "shell/gtk/window_ops.hpp"
#include "shell/instance_link.hpp"
#include "shell/page_protocol.hpp"
#include "shell/recording_view.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/folders.hpp"

namespace ekr::shell {

namespace {

constexpr int kWidth = 440, kHeight = 660, kMinWidth = 380, kMinHeight = 560;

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
  explicit Desktop(std::unique_ptr<platform::InstanceListener> instance)
      : instance_listener_(std::move(instance)) {}
  int run();

 private:
  [[nodiscard]] std::expected<void, std::string> build_window();
  [[nodiscard]] std::expected<void, std::string> install_logger();
  [[nodiscard]] std::expected<void, std::string> build_tray();
  void shutdown();

  void show_window();
  // The tray's recording items: the command goes through the worker like the page's.
  void tray_command(const char* command);
  // The tray, and a notification at the end of a recording started without the window.
  void follow_recording_state(const std::string& json);
  void serve_instance();
  void quit_from_tray();
  void tray_lost();
  void fail(const std::string& message);
  // The one way the program ends: quitting is set, a running recording is finished so its
  // file is playable, and the loop stops with this exit code.
  void end(int exit_code);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_termination_signal(gpointer self);

  // Start-up order: the shared state, then the command worker, then the window.
  AppState state_;
  CommandWorker worker_{state_};
  std::vector<GObjectPtr<GdkPixbuf>> icons_;
  WidgetPtr window_;
  std::unique_ptr<GtkWindowOperations> window_ops_;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<FolderChooserHub> choosers_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Notifications> notifications_;
  RecordingPhase phase_ = RecordingPhase::idle;
  // The running recording began without the window in view (the tray, the command line, a
  // hidden or unfocused window): its end is told by a notification.
  bool started_unseen_ = false;
  bool tray_started_ = false;
  uint64_t state_subscription_ = 0;
  std::string key_;
  std::vector<guint> signal_sources_;
  int exit_code_ = 0;
  bool loop_running_ = false;
  bool ended_ = false;
  // Events pushed to the page hop to the GTK thread; this says whether the page is still
  // there when they arrive.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t events_subscription_ = 0;
  std::unique_ptr<platform::InstanceListener> instance_listener_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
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
  state_.encoders.start_background(sources::ffmpeg_path());
  start_recovery(state_);
  if (auto r = build_tray(); !r) {
    std::fprintf(stderr, "Ekranolog: nie można utworzyć ikony w zasobniku: %s\n",
                 r.error().c_str());
    log::error("tray: {}", r.error());
    shutdown();
    return 1;
  }
  serve_instance();
  shortcuts_ = std::make_unique<GlobalShortcuts>(state_, worker_);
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

  auto page = PageView::create(win, *window_ops_, worker_, key_,
                               [this](const std::string& message) { fail(message); });
  if (!page) return std::unexpected(page.error());
  page_ = std::move(*page);
  events_subscription_ = state_.events.subscribe([this, alive = alive_](const std::string& json) {
    if (!post_to_ui([this, alive, json] {
          if (*alive && page_) page_->push_event(json);
        }))
      log::error("shell: nie można przekazać zdarzenia stronie");
  });

  choosers_ = std::make_unique<FolderChooserHub>(win);
  sources::set_folder_chooser(
      [hub = choosers_.get()](const std::string& title, const std::string& current) {
        return hub->choose(title, current);
      });

  gtk_widget_show_all(window_.get());
  gtk_window_present(win);
  page_->load();
  return {};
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
  auto tray = Tray::create(
      icon, {[this] { tray_command("toggle_recording"); }, [this] { tray_command("toggle_pause"); },
             [this] { show_window(); }, [this] { quit_from_tray(); }, [this] { tray_lost(); }});
  if (!tray) return std::unexpected(tray.error());
  tray_ = std::move(*tray);
  log::info("shell: ikona w zasobniku ({})", tray_->kind());
  notifications_ = Notifications::connect();
  state_subscription_ = state_.events.subscribe([this, alive = alive_](const std::string& json) {
    if (json.find(R"("type":"state")") == std::string::npos) return;
    if (!post_to_ui([this, alive, json] {
          if (*alive) follow_recording_state(json);
        }))
      log::error("shell: nie można przekazać stanu nagrywania do zasobnika");
  });
  return {};
}

void Desktop::tray_command(const char* command) {
  if (ended_) return;
  log::info("shell: {} z zasobnika", command);
  if (std::string_view(command) == "toggle_recording" && phase_ == RecordingPhase::idle)
    tray_started_ = true;
  const bool submitted = worker_.submit(
      command, nlohmann::json::object(), [this, alive = alive_](bridge::Answer answer) {
        if (answer.ok) return;
        // Nothing changed, so no state says it: the user hears of it here.
        (void)post_to_ui([this, alive, text = std::move(answer.body)] {
          if (!*alive) return;
          tray_started_ = false;
          log::warn("shell: polecenie z zasobnika nie powiodło się: {}", text);
          if (notifications_) notifications_->notify("Ekranolog", text, "");
        });
      });
  if (!submitted) tray_started_ = false;
}

void Desktop::follow_recording_state(const std::string& json) {
  const auto event = parse_state_event(json);
  if (!event) return;
  if (tray_) tray_->show_state(event->phase, event->seconds);
  if (phase_ == RecordingPhase::idle && event->phase != RecordingPhase::idle) {
    GtkWindow* win = window_ ? GTK_WINDOW(window_.get()) : nullptr;
    const bool seen =
        win && gtk_widget_get_visible(window_.get()) && gtk_window_is_active(win) && !tray_started_;
    started_unseen_ = !seen;
    tray_started_ = false;
  } else if (event->phase == RecordingPhase::idle && phase_ != RecordingPhase::idle) {
    if (started_unseen_ && notifications_) {
      const auto notice = end_notice(*event);
      notifications_->notify(notice.summary, notice.body, notice.folder);
    }
    started_unseen_ = false;
  }
  phase_ = event->phase;
}

// Show, leave the minimised state, take the focus: each asked for on its own.
void Desktop::show_window() {
  if (!window_ || ended_) return;
  GtkWindow* win = GTK_WINDOW(window_.get());
  gtk_widget_show(window_.get());
  gtk_window_deiconify(win);
  gtk_window_present_with_time(win, gtk_get_current_event_time());
}

// `ekranolog --toggle` and the others, and a second start, from here on.
void Desktop::serve_instance() {
  if (!instance_listener_) return;
  instance_server_ =
      std::make_unique<InstanceServer>(std::move(instance_listener_), state_, worker_,
                                       [this, alive = alive_](std::function<void(bool)> done) {
                                         return post_to_ui([this, alive, done = std::move(done)] {
                                           const bool can = *alive && !ended_;
                                           if (can) show_window();
                                           done(can);
                                         });
                                       });
}

// The tray that could bring a hidden window back is gone (its panel ended or crashed): the
// window comes back minimised rather than staying out of reach.
void Desktop::tray_lost() {
  if (!window_ || ended_ || gtk_widget_get_visible(window_.get())) return;
  log::warn("shell: ikona w zasobniku zniknęła, okno wraca zminimalizowane");
  gtk_window_iconify(GTK_WINDOW(window_.get()));
  gtk_widget_show(window_.get());
}

void Desktop::quit_from_tray() {
  if (ended_) return;
  log::info("shell: zamykanie z zasobnika");
  end(0);
}

void Desktop::fail(const std::string& message) {
  std::fprintf(stderr, "Ekranolog: %s\n", message.c_str());
  log::error("shell: {}", message);
  end(1);
}

void Desktop::end(int exit_code) {
  if (ended_) return;
  {
    std::lock_guard lock(state_.quit_mutex);
    state_.quitting = true;
  }
  if (page_) page_->close();
  // Blocks the GTK thread until every FFmpeg has finished its file; accepted, the program
  // is ending.
  stop_all_for_exit(state_);
  ended_ = true;
  exit_code_ = exit_code;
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
    // Closing only hides: a recording goes on and the tray brings the window back. With no
    // tray icon to bring it back, a hidden window would be out of reach: minimise instead.
    if (self->tray_ && self->tray_->shown()) {
      gtk_widget_hide(widget);
    } else {
      gtk_window_iconify(GTK_WINDOW(widget));
    }
    return TRUE;
  }
  self->end(self->exit_code_);
  return TRUE;  // the window itself is taken down by shutdown()
}

void Desktop::shutdown() {
  ended_ = true;
  instance_server_.reset();  // before the worker: it may wait for the worker's answer
  shortcuts_.reset();
  state_.events.unsubscribe(events_subscription_);
  state_.events.unsubscribe(state_subscription_);
  *alive_ = false;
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
  notifications_.reset();
  page_.reset();
  if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
  window_.reset();
  window_ops_.reset();
  choosers_.reset();
}

}  // namespace

int run_desktop(int argc, char** argv) {
  // A second start shows the first one's window; it needs no display of its own for that.
  auto claim = claim_or_show_running();
  if (claim.exit_code) return *claim.exit_code;
  if (!claim.listener)
    std::fprintf(stderr, "Ekranolog: polecenia z wiersza poleceń nie będą działać: %s\n",
                 claim.error.c_str());
  if (!gtk_init_check(&argc, &argv)) {
    const auto display = platform::env("DISPLAY");
    std::fprintf(stderr,
                 "Ekranolog: nie można połączyć się z ekranem (DISPLAY=%s). Uruchom program na "
                 "pulpicie X11 albo użyj `ekranolog serve`.\n",
                 display && !display->empty() ? display->c_str() : "nie ustawione");
    return 1;
  }
  g_set_application_name("Ekranolog");
  auto desktop = std::make_unique<Desktop>(std::move(claim.listener));
  return desktop->run();
}

}  // namespace ekr::shell
