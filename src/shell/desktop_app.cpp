#include "shell/desktop_app.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/logger.hpp"
#include "platform/session.hpp"
#include "recording/controller.hpp"
#include "shell/page_protocol.hpp"
#include "shell/ui_thread.hpp"
#include "sources/ffmpeg.hpp"

namespace ekr::shell {

DesktopApp::DesktopApp(WindowHost& host, std::unique_ptr<platform::InstanceListener> instance)
    : host_(host), window_(&host), instance_listener_(std::move(instance)) {
  worker_.emplace(state_);
}

DesktopApp::DesktopApp(DesktopHost& host) : host_(host) {}

DesktopApp::~DesktopApp() = default;

int DesktopApp::run() {
  mark_ui_thread();
  if (window_) {
    key_ = random_key();
    if (key_.empty()) {
      host_.report_failed_start("brak źródła liczb losowych systemu.");
      return 1;
    }
    // The page starts loading before the logger and the tray exist.
    if (auto r = window_->build_window(); !r)
      return failed_start("nie można utworzyć okna: " + r.error());
    // A recording that ends by itself is told to the page at once; the hop to the UI thread
    // keeps the page's calls there.
    events_subscription_ = state_.events.subscribe([this, alive = alive_](const std::string& json) {
      if (!window_->post_to_ui([this, alive, json] {
            if (*alive && !ended_) window_->push_event(json);
          }))
        log::error("shell: nie można przekazać zdarzenia stronie");
    });
  }
  if (auto r = install_logger(); !r) return failed_start(r.error());
  state_.encoders.start_background(sources::ffmpeg_path());
  start_recovery(state_);
  if (window_) {
    if (auto r = window_->build_tray(); !r) {
      log::error("tray: {}", r.error());
      return failed_start("nie można utworzyć ikony w zasobniku: " + r.error());
    }
    state_subscription_ = state_.events.subscribe([this, alive = alive_](const std::string& json) {
      if (json.find(R"("type":"state")") == std::string::npos) return;
      if (!window_->post_to_ui([this, alive, json] {
            if (*alive && !ended_) follow_recording_state(json);
          }))
        log::error("shell: nie można przekazać stanu nagrywania do zasobnika");
    });
  }
  if (auto r = host_.open(); !r) return failed_start(r.error());
  serve_instance();
  if (window_) shortcuts_ = std::make_unique<GlobalShortcuts>(state_, *worker_);
  if (!ended_) host_.run_loop();
  // A loop that ended by itself (`serve` on a termination request) finishes the same way.
  if (!ended_) finish(exit_code_);
  shutdown();
  return exit_code_;
}

std::expected<void, std::string> DesktopApp::install_logger() {
  auto dir = platform::app_log_dir();
  if (!dir) {
    return std::unexpected(
        (window_ ? "nie można uruchomić logowania: " : "nie można ustalić folderu logów: ") +
        dir.error());
  }
  if (auto r = log::install(*dir); !r)
    return std::unexpected("nie można uruchomić logowania: " + r.error());
  if (window_) window_->logging_started(*dir);
  return {};
}

int DesktopApp::failed_start(const std::string& text) {
  host_.report_failed_start(text);
  shutdown();
  return 1;
}

void DesktopApp::tray_command(const char* command) {
  expect_ui_thread();
  if (ended_) return;
  log::info("shell: {} z zasobnika", command);
  if (std::string_view(command) == "toggle_recording" && phase_ == RecordingPhase::idle)
    tray_started_ = true;
  const bool submitted = worker_->submit(
      command, nlohmann::json::object(), [this, alive = alive_](bridge::Answer answer) {
        if (answer.ok) return;
        // Nothing changed, so no state says it: the user hears of it here.
        (void)window_->post_to_ui([this, alive, text = std::move(answer.body)] {
          if (!*alive || ended_) return;
          tray_started_ = false;
          log::warn("shell: polecenie z zasobnika nie powiodło się: {}", text);
          window_->tell_failed_command(text);
        });
      });
  if (!submitted) tray_started_ = false;
}

void DesktopApp::follow_recording_state(const std::string& json) {
  expect_ui_thread();
  const auto event = parse_state_event(json);
  if (!event) return;
  window_->show_state(event->phase, event->seconds);
  if (phase_ == RecordingPhase::idle && event->phase != RecordingPhase::idle) {
    started_unseen_ = tray_started_ || !window_->window_in_view();
    tray_started_ = false;
  } else if (event->phase == RecordingPhase::idle && phase_ != RecordingPhase::idle) {
    if (started_unseen_) window_->tell_end(end_notice(*event));
    started_unseen_ = false;
  }
  phase_ = event->phase;
}

// `ekranolog --toggle` and the others, and a second start, from here on.
void DesktopApp::serve_instance() {
  if (!instance_listener_ || !worker_) return;
  instance_server_ = std::make_unique<InstanceServer>(
      std::move(instance_listener_), state_, *worker_,
      [this, alive = alive_](std::function<void(bool)> done) {
        return window_->post_to_ui([this, alive, done = std::move(done)] {
          const bool can = *alive && !ended_;
          if (can) window_->show_window();
          done(can);
        });
      });
}

void DesktopApp::quit() {
  expect_ui_thread();
  if (ended_) return;
  log::info("shell: zamykanie z zasobnika");
  end(0);
}

void DesktopApp::fail(const std::string& message) {
  expect_ui_thread();
  std::fprintf(stderr, "Ekranolog: %s\n", message.c_str());
  log::error("shell: {}", message);
  end(1);
}

void DesktopApp::close_requested() {
  expect_ui_thread();
  bool quitting = false;
  {
    std::lock_guard lock(state_.quit_mutex);
    quitting = state_.quitting;
  }
  if (!quitting) {
    // Closing only hides: a recording goes on and the tray brings the window back. With no
    // tray icon to bring it back, a hidden window would be out of reach: minimise instead.
    if (window_->tray_shown()) {
      window_->hide_window();
    } else {
      window_->minimise_window();
    }
    return;
  }
  end(exit_code_);  // the window itself is taken down at the end of run()
}

void DesktopApp::finish(int exit_code) {
  {
    std::lock_guard lock(state_.quit_mutex);
    state_.quitting = true;
  }
  if (window_) window_->close_page();
  // Blocks the UI thread until every FFmpeg has finished its file; accepted, the program is
  // ending.
  stop_all_for_exit(state_);
  ended_ = true;
  exit_code_ = exit_code;
}

void DesktopApp::end(int exit_code) {
  expect_ui_thread();
  if (ended_) return;
  finish(exit_code);
  host_.stop_loop(exit_code);
}

void DesktopApp::shutdown() {
  expect_ui_thread();
  ended_ = true;
  // After this no event is posted; those already posted find alive_ cleared.
  state_.events.unsubscribe(events_subscription_);
  state_.events.unsubscribe(state_subscription_);
  instance_server_.reset();  // before the worker: it may wait for the worker's answer
  shortcuts_.reset();
  *alive_ = false;
  if (window_) window_->release_worker();
  if (worker_) worker_->stop();
  host_.take_down();
}

}  // namespace ekr::shell
