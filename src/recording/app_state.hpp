#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/page_events.hpp"
#include "app/settings.hpp"
#include "app/shortcut.hpp"
#include "recording/catch_up.hpp"
#include "recording/encoder_check.hpp"
#include "recording/launcher.hpp"
#include "recording/pace.hpp"
#include "recording/segments.hpp"

namespace ekr {

struct RecordingState {
  // The FFmpeg of each output's current part; empty while paused.
  std::vector<RecordingProcess> processes;
  bool recording = false;  // also while paused
  SegmentedRecording parts;
  // The failure of a recording that ended without a stop, answered once by the next
  // stop_recording (a page that missed the pushed event still learns it there).
  std::optional<std::string> ended_early;
};

struct WatchOptions {
  // How often a running recording is checked: FFmpeg still alive, its log free of write
  // errors, enough free space left.
  std::chrono::milliseconds period{500};
  // Below this much free space a recording is stopped while its file can still be finished.
  uint64_t free_space_floor = uint64_t{200} << 20;
  // When an encoder counts as not keeping up with the capture.
  PaceLimits pace;
};

// The back end's shared state. The two locks are never held together.
class AppState {
 public:
  AppState() {
    launch.encoders = &encoders;
    // A write that fails later, on the store's own thread, is still told to the page.
    settings.on_write_failure([this](const std::string& text) {
      events.publish(nlohmann::ordered_json{{"type", "settings-not-saved"}, {"message", text}}.dump(
          -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    });
  }
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Main lock: held for a whole start, stop or toggle_pause.
  std::mutex main_mutex;
  RecordingState rec;     // guarded by main_mutex
  bool poisoned = false;  // guarded by main_mutex; set when a holder failed midway
  bool exiting = false;   // guarded by main_mutex; once set, no recording starts

  std::mutex quit_mutex;
  bool quitting = false;  // guarded by quit_mutex

  // How long a stop waits for each FFmpeg before terminating it (whole seconds rule).
  std::chrono::seconds stop_limit{120};
  // Checks nothing until its background check is started (by the program's start-up).
  EncoderCheck encoders;
  LaunchOptions launch;
  CatchUpLimits catch_up;
  WatchOptions watch;
  PageEvents events;
  // The user's kept choices; after `events`, which its last write may still use.
  SettingsStore settings;
  // The global shortcuts' binding, which the desktop program sets up.
  ShortcutBoard shortcuts;

  // The recording watcher (started with the first recording). Declared last: it is
  // stopped and joined before anything it uses goes away.
  std::mutex watch_mutex;
  std::condition_variable_any watch_wake;
  std::jthread watcher;

  // What the page is to be told once, when it asks (a recording finished after a crash).
  std::mutex notice_mutex;
  std::string notice;  // guarded by notice_mutex
  // Finishes the recordings an earlier run left unfinished; declared after the watcher, so
  // it is joined first.
  std::jthread recovery;
};

}  // namespace ekr
