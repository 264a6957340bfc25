#pragma once
// What the tray, the notifications and every other view outside the page make of the
// back end's "state" events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ekr::shell {

enum class RecordingPhase { idle, recording, paused };

struct StateEvent {
  RecordingPhase phase = RecordingPhase::idle;
  uint64_t seconds = 0;  // recorded, pauses left out
  std::vector<std::string> paths;
  std::optional<std::string> error;  // why it ended, when it did not end well
  std::string warning;
};

// nullopt for any other event, or one that is not what the back end sends.
std::optional<StateEvent> parse_state_event(const std::string& json);

// What the tray icon's menu items do, on every desktop.
struct TrayActions {
  std::function<void()> record;  // "Rozpocznij nagrywanie" / "Zatrzymaj nagrywanie"
  std::function<void()> pause;   // "Wstrzymaj nagrywanie" / "Wznów nagrywanie"
  std::function<void()> show;    // "Pokaż Ekranolog" and a left click
  std::function<void()> quit;    // "Zamknij"
  std::function<void()> lost;    // the tray that showed the icon went away (where it is told)
};

// The tray menu's items for the phase.
std::string record_item_label(RecordingPhase phase);  // "Rozpocznij …" / "Zatrzymaj …"
std::string pause_item_label(RecordingPhase phase);   // "Wstrzymaj …" / "Wznów …"
// The icon's tooltip: the program's name, and while recording the recorded time.
std::string tray_tooltip(RecordingPhase phase, uint64_t seconds);

// The recorded time as the tray shows it between events: it goes on from the last event
// while recording and stands still while paused.
class RecordedClock {
 public:
  void set(RecordingPhase phase, uint64_t seconds,
           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  [[nodiscard]] RecordingPhase phase() const { return phase_; }
  [[nodiscard]] uint64_t seconds(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

 private:
  RecordingPhase phase_ = RecordingPhase::idle;
  uint64_t seconds_ = 0;
  std::chrono::steady_clock::time_point since_{};
};

// The desktop notification at the end of a recording started without the window.
struct EndNotice {
  std::string summary;
  std::string body;
  std::string folder;  // opened by a click; "" when there is no file
};
EndNotice end_notice(const StateEvent& ended);

}  // namespace ekr::shell
