#pragma once
// The program's one lifecycle, whatever shows the page (the GTK window, the Win32 window, or
// a browser through `serve`): the start in its order, the shared state and the command
// worker, the logger, the encoder check, the events the page and the tray follow, the tray's
// commands, the close policy, and the one way the program ends. Each desktop does its part
// in its own toolkit: a WindowHost with a window of its own, a DesktopHost without.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/instance_channel.hpp"
#include "recording/app_state.hpp"
#include "shell/command_worker.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/instance_link.hpp"
#include "shell/recording_view.hpp"

namespace ekr::shell {

// What every front does: `serve` too. Every call comes on the UI thread (the one that runs
// DesktopApp::run() and the loop).
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;

  // After the logger, the encoder check and the tray: what the user meets first. The error
  // is the whole text for the user.
  [[nodiscard]] virtual std::expected<void, std::string> open() = 0;
  // The UI thread's loop, until stop_loop() (or, for `serve`, a termination request).
  virtual void run_loop() = 0;
  virtual void stop_loop(int exit_code) = 0;
  // The last step of the end: what the host built goes.
  virtual void take_down() = 0;
  // A start that failed, for the user: standard error, and a message box where there is one.
  virtual void report_failed_start(const std::string& text) = 0;
};

// A window of the program's own with the page, a tray icon and notifications. Every call
// but post_to_ui() comes on the UI thread.
class WindowHost : public DesktopHost {
 public:
  // The start, before open(); an error stops it. First the window with the page loading (a
  // window that waits for the tray may stay hidden), before the logger exists.
  [[nodiscard]] virtual std::expected<void, std::string> build_window() = 0;
  // The log is written from `log_dir` on.
  virtual void logging_started(const std::string& log_dir) = 0;
  // The tray icon, its actions calling the app.
  [[nodiscard]] virtual std::expected<void, std::string> build_tray() = 0;
  // The end, before the command worker stops (it may be waiting for one of the host's
  // dialogs); take_down() comes after it, so what is still posted for the page runs while
  // the page exists.
  virtual void release_worker() = 0;

  // Runs fn on the UI thread at the next turn of its loop. False when it could not be posted
  // (fn is then dropped without running). Any thread.
  [[nodiscard]] virtual bool post_to_ui(std::move_only_function<void()> fn) = 0;
  // An event the back end pushes (JSON text), for the page.
  virtual void push_event(const std::string& json) = 0;
  // The recording's state in the tray.
  virtual void show_state(RecordingPhase phase, uint64_t seconds) = 0;
  // The window is shown and has the focus: the user sees what happens in it.
  [[nodiscard]] virtual bool window_in_view() = 0;
  // A command from the tray failed: `text` says why.
  virtual void tell_failed_command(const std::string& text) = 0;
  // A recording started without the window in view has ended.
  virtual void tell_end(const EndNotice& notice) = 0;
  // Show, leave the minimised state, take the focus.
  virtual void show_window() = 0;
  // No page load and no command from the page from here on.
  virtual void close_page() = 0;
  // The close policy's means: whether a tray shows the icon that brings a hidden window back.
  [[nodiscard]] virtual bool tray_shown() = 0;
  virtual void hide_window() = 0;
  virtual void minimise_window() = 0;
};

class DesktopApp {
 public:
  // A window of the program's own: a page key, the command worker, the tray, the global
  // shortcuts, and `instance` (the user's instance channel; null when it could not be made).
  DesktopApp(WindowHost& host, std::unique_ptr<platform::InstanceListener> instance);
  // The page in a browser over the loopback bridge (`serve`): none of those.
  explicit DesktopApp(DesktopHost& host);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // The whole run; returns the process exit code (0 after "Zamknij", 1 when the start
  // failed or the page could not go on).
  int run();

  AppState& state() { return state_; }
  // With a window only.
  CommandWorker& worker() { return *worker_; }
  // This run's key of the page bridge (with a window).
  [[nodiscard]] const std::string& key() const { return key_; }
  // The program is ending (or has ended): nothing new is started.
  [[nodiscard]] bool ended() const { return ended_; }

  // UI thread, from here down.
  // The tray's recording items ("toggle_recording", "toggle_pause"): through the worker,
  // like the page's commands.
  void tray_command(const char* command);
  // "Zamknij" in the tray, a termination request, the session's end.
  void quit();
  // The page cannot go on: said on standard error and in the log, the program ends with 1.
  void fail(const std::string& message);
  // The window's close button: hides the window (minimises it when no tray would bring it
  // back); once quitting, ends the program.
  void close_requested();

 private:
  void follow_recording_state(const std::string& json);
  void serve_instance();
  [[nodiscard]] std::expected<void, std::string> install_logger();
  int failed_start(const std::string& text);
  // Quitting is set, the page closed, every recording finished so its file is playable.
  void finish(int exit_code);
  // The one way the program ends while its loop runs.
  void end(int exit_code);
  void shutdown();

  DesktopHost& host_;
  WindowHost* const window_ = nullptr;  // null for `serve`
  // Start-up order: the shared state, then the command worker, then the window.
  AppState state_;
  std::optional<CommandWorker> worker_;
  std::string key_;
  std::unique_ptr<platform::InstanceListener> instance_listener_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  uint64_t events_subscription_ = 0;
  uint64_t state_subscription_ = 0;
  // Tasks posted to the UI thread check this before they touch anything: false once the
  // end has begun taking things down.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  RecordingPhase phase_ = RecordingPhase::idle;
  // The running recording began without the window in view (the tray, the command line, a
  // hidden or unfocused window): its end is told by a notification.
  bool started_unseen_ = false;
  bool tray_started_ = false;
  int exit_code_ = 0;
  bool ended_ = false;
};

}  // namespace ekr::shell
