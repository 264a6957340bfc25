#pragma once
// The user's choices kept between runs: one versioned JSON file owned by the back end
// (the web view's own storage is per profile and per browser tab, and is reset with them).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ekr {

inline constexpr int kSettingsVersion = 1;
// A settings file larger than this is not read: it is damaged, or not ours.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

// A monitor as the user saw it: kept by name and place, since list positions change when
// monitors come and go.
struct MonitorChoice {
  std::string name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const MonitorChoice&) const = default;
};

// The recording region, in desktop coordinates; width and height 0 when none is chosen.
// The start fits it to the monitors of the day, so a kept one needs no check here.
struct RegionChoice {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const RegionChoice&) const = default;
};

struct Settings {
  std::string source = "screen";
  std::optional<MonitorChoice> monitor;  // none: every monitor
  std::string codec = "h264";
  std::string format = "mp4";
  std::string resolution = "native";
  std::string quality = "high";
  uint32_t fps = 30;
  bool audioSystem = false;
  std::string audioDevice;  // the playback device's id
  bool audioMic = false;
  std::string micDevice;  // the microphone's id (its name, as listed)
  bool perScreen = false;
  std::string outputDir;  // "" is the default folder
  std::string filenamePattern = "ekranolog_{date}_{time}";
  bool lanPush = false;
  std::string lanTarget;
  uint32_t lanPort = 9800;
  RegionChoice region;
  // The global shortcuts in their kept form (app/shortcut.hpp); "" is none.
  std::string shortcutToggle = "Ctrl+Shift+F9";
  std::string shortcutPause = "Ctrl+Shift+F10";
  // A new kept value gets a member here and an entry in the key table of settings.cpp;
  // nothing else in the back end has to change.
  bool operator==(const Settings&) const = default;
};

// The file's content: {"version": 1, key: value, …}.
nlohmann::ordered_json settings_to_json(const Settings& s);
// Reads every known key; a value of the wrong type or out of range keeps its default and
// its key is added to `refused`. Unknown keys are ignored.
Settings settings_from_json(const nlohmann::json& j, std::vector<std::string>* refused = nullptr);
// Applies the keys present in `changes` (null: back to the default); a refused value leaves
// the setting as it was. Answers the refused keys.
std::vector<std::string> apply_settings_changes(Settings& s, const nlohmann::json& changes);

// What the page shows: the monitor as its id in the live list ("all" when it is gone), and
// a device that is gone as "" (the default). `notes` says what fell back.
struct SettingsView {
  nlohmann::ordered_json settings;
  std::vector<std::string> notes;
};
SettingsView settings_view(const Settings& s, const std::vector<MonitorChoice>& monitors,
                           const std::vector<std::string>& system_devices,
                           const std::vector<std::string>& microphones);

// The file, read once and written behind the callers' backs: changes are taken at once and
// written at most once per `min_gap` (the last write of a burst carries them all), and what
// is still pending when the store ends is written then.
class SettingsStore {
 public:
  explicit SettingsStore(std::chrono::milliseconds min_gap = std::chrono::milliseconds(250));
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;
  ~SettingsStore();

  struct Snapshot {
    Settings settings;
    // Once per damaged file: what was wrong and what was used instead.
    std::optional<std::string> notice;
  };
  // The settings, read from the file on first use.
  Snapshot current();
  // Applies the changes (see apply_settings_changes) and schedules a write.
  std::vector<std::string> change(const nlohmann::json& changes);
  // Writes a pending change now.
  void flush();
  // Called (on the writing thread) with the text of a write that failed.
  void on_write_failure(std::function<void(const std::string&)> listener);

 private:
  void load_locked();
  void writer_loop(std::stop_token stop);

  std::chrono::milliseconds min_gap_;
  std::mutex io_mutex_;  // taken before mutex_, never after it
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool loaded_ = false;
  bool dirty_ = false;
  Settings settings_;
  std::optional<std::string> notice_;
  std::string folder_;        // "" when the system names none
  std::string good_content_;  // the last sound content of the file, kept as the backup
  std::chrono::steady_clock::time_point last_write_{};
  std::function<void(const std::string&)> on_failure_;
  std::jthread writer_;  // last: stopped and joined before the rest goes
};

}  // namespace ekr
