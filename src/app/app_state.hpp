#pragma once
#include <chrono>
#include <mutex>
#include <vector>

#include "recording/catch_up.hpp"
#include "recording/encoder_check.hpp"
#include "recording/launcher.hpp"

namespace ekr {

struct RecordingState {
  std::vector<RecordingProcess> processes;
  bool recording = false;
};

// The back end's shared state. The two locks are never held together.
class AppState {
 public:
  AppState() { launch.encoders = &encoders; }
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
};

}  // namespace ekr
