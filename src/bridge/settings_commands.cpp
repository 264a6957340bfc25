/*
 * Turns the kept settings into what the settings page shows, applies the page's changes, and
 * starts or stops a recording without the page. Monitors and audio devices are read afresh for
 * each view or start, because a kept choice may no longer be present. The toggle path builds the
 * same kind of view as the page gets, derives a recording configuration from it, and passes that
 * on as JSON text. Refusals travel as the error of std::expected, in the user's language.
 */
#include "bridge/settings_commands.hpp"

#include <fmt/format.h>

#include "app/logger.hpp"
#include "platform/display.hpp"
#include "sources/audio_devices.hpp"
#include "sources/monitors.hpp"

namespace ekr::bridge {
namespace {

// The field's label where the page has one, so the note names what the user sees.
std::string shown_name(const std::string& key) {
  static const std::pair<const char*, const char*> kLabels[] = {{"outputDir", "Folder zapisu"},
                                                                {"filenamePattern", "Nazwa pliku"},
                                                                {"lanPort", "Port"},
                                                                {"lanTarget", "Push LAN"},
                                                                {"codec", "Kodek"},
                                                                {"format", "Format"},
                                                                {"resolution", "Rozdzielczość"},
                                                                {"quality", "Jakość"},
                                                                {"fps", "FPS"},
                                                                {"source", "Źródło"},
                                                                {"monitor", "Ekran"},
                                                                {"shortcutToggle", "Start/stop"},
                                                                {"shortcutPause", "Pauza"}};
  for (const auto& [k, label] : kLabels)
    if (key == k) return label;
  // A key without a label is shown as it is, so a refused value still gets a note.
  return key;
}

// Keeps the order of `infos`: a monitor is later chosen by its index, which must mean the same
// entry in both lists.
std::vector<MonitorChoice> monitor_choices(const std::vector<sources::MonitorInfo>& infos) {
  std::vector<MonitorChoice> monitors;
  for (const auto& m : infos) monitors.push_back({m.label, m.x, m.y, m.width, m.height});
  return monitors;
}

}  // namespace

// Works from one snapshot, so the settings and the notice in the answer belong together.
nlohmann::ordered_json get_settings(AppState& state) {
  const auto snap = state.settings.current();
  const auto monitors = monitor_choices(sources::monitor_infos(platform::read_monitors()));
  std::vector<std::string> system, mics;
  // Listing devices can take a while (FFmpeg on Windows); only a kept device needs it.
  if (!snap.settings.audioDevice.empty() || !snap.settings.micDevice.empty()) {
    const auto devices = sources::list_audio_devices();
    // System devices are objects known by their "id", microphones plain strings; entries of
    // another shape are skipped.
    for (const auto& d : devices["system"])
      if (d.contains("id") && d["id"].is_string()) system.push_back(d["id"].get<std::string>());
    for (const auto& m : devices["microphones"])
      if (m.is_string()) mics.push_back(m.get<std::string>());
  }
  auto view = settings_view(snap.settings, monitors, system, mics);
  nlohmann::ordered_json j;
  j["settings"] = std::move(view.settings);
  j["notes"] = std::move(view.notes);
  if (snap.notice) j["notice"] = *snap.notice;
  j["shortcuts"] = state.shortcuts.view();
  return j;
}

std::expected<nlohmann::ordered_json, std::string> save_settings(AppState& state,
                                                                 const std::string& changes) {
  // With exceptions off, malformed text gives a discarded value instead of throwing, so it is
  // refused below together with valid JSON that is not an object, such as `[1]`.
  const auto j = nlohmann::json::parse(changes, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected("Nieprawidłowe ustawienia: oczekiwano obiektu JSON");
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  // The change is applied here; the loop only turns the keys it returns into notes, so a refused
  // value does not make the whole command fail.
  for (const auto& key : state.settings.change(j))
    notes.push_back(fmt::format("Nieprawidłowa wartość ustawienia „{}” — zachowano poprzednią.",
                                shown_name(key)));
  nlohmann::ordered_json answer{{"notes", std::move(notes)}};
  // Presence is what counts, so a null that resets a shortcut rebinds too. The binding must follow
  // the change above, since it reads the current settings back.
  if (j.contains("shortcutToggle") || j.contains("shortcutPause")) {
    state.shortcuts.bind(state.settings.current().settings);
    answer["shortcuts"] = state.shortcuts.view();
  }
  return answer;
}

std::expected<nlohmann::ordered_json, std::string> kept_record_config(
    const Settings& kept, const std::vector<sources::MonitorInfo>& monitors,
    const std::vector<std::string>& system_devices, const std::vector<std::string>& microphones) {
  if (kept.source == "window")
    return std::unexpected(
        "Nagrywanie okna można rozpocząć tylko z okna Ekranologu: wybierz w nim okno do "
        "nagrania.");
  if (kept.source == "region" && (kept.region.width == 0 || kept.region.height == 0))
    return std::unexpected(
        "Nie zaznaczono obszaru do nagrania: zaznacz go w oknie Ekranologu („Zaznacz obszar”).");
  // Only the view's settings are used; its notes about missing devices are dropped here.
  const auto view =
      settings_view(kept, monitor_choices(monitors), system_devices, microphones).settings;
  const std::string monitor = view.value("monitor", std::string("all"));
  nlohmann::ordered_json c;
  c["source"] = kept.source;
  c["monitor"] = monitor;
  c["format"] = kept.format;
  c["codec"] = kept.codec;
  c["resolution"] = kept.resolution;
  c["quality"] = kept.quality;
  c["fps"] = kept.fps;
  c["audioSystem"] = kept.audioSystem;
  c["audioMic"] = kept.audioMic;
  // The page's list shows its first entry when the kept one is the default or gone.
  auto device = [](bool on, const std::string& shown, const std::vector<std::string>& present) {
    // A source that is switched off gets an empty name, whatever device is kept. Switched on with
    // nothing shown and {"A", "B"} present, it gets "A"; with an empty list, an empty name.
    if (!on) return std::string();
    if (!shown.empty()) return shown;
    return present.empty() ? std::string() : present.front();
  };
  c["audioDevice"] =
      device(kept.audioSystem, view.value("audioDevice", std::string()), system_devices);
  c["micDevice"] = device(kept.audioMic, view.value("micDevice", std::string()), microphones);
  c["outputDir"] = kept.outputDir;
  c["lanPush"] = kept.lanPush;
  c["lanTarget"] = kept.lanTarget;
  // Separate screens apply only to all monitors: with monitor "1" this is false even when the
  // setting is on.
  c["perScreen"] = kept.perScreen && monitor == "all";
  c["windowTitle"] = "";
  // A region kept from earlier is sent as zeros when the source is something else.
  const bool region = kept.source == "region";
  c["regionX"] = region ? kept.region.x : 0;
  c["regionY"] = region ? kept.region.y : 0;
  c["regionW"] = region ? kept.region.width : 0;
  c["regionH"] = region ? kept.region.height : 0;
  // A zero size stands for no single monitor. With two monitors, "1" takes the second one's
  // rectangle, while "2" is out of range and leaves the size at zero.
  sources::MonitorInfo rect;
  rect.width = rect.height = 0;
  if (monitor != "all") {
    const auto index = std::stoul(monitor);
    if (index < monitors.size()) rect = monitors[index];
  }
  c["monitorX"] = rect.x;
  c["monitorY"] = rect.y;
  c["monitorW"] = rect.width;
  c["monitorH"] = rect.height;
  c["lanPort"] = kept.lanPort;
  c["filenamePattern"] = kept.filenamePattern;
  return c;
}

std::expected<RecordResult, std::string> toggle_recording(AppState& state) {
  if (is_recording(state)) return stop_recording(state);
  const auto kept = state.settings.current().settings;
  const auto monitors = sources::monitor_infos(platform::read_monitors());
  std::vector<std::string> system, mics;
  // With both sources off the lists stay empty, which is harmless: the configuration then leaves
  // both device names empty without looking at them.
  if (kept.audioSystem || kept.audioMic) {
    const auto devices = sources::list_audio_devices();
    for (const auto& d : devices["system"])
      if (d.contains("id") && d["id"].is_string()) system.push_back(d["id"].get<std::string>());
    for (const auto& m : devices["microphones"])
      if (m.is_string()) mics.push_back(m.get<std::string>());
  }
  const auto config = kept_record_config(kept, monitors, system, mics);
  if (!config) {
    log::warn("toggle_recording: {}", config.error());
    return std::unexpected(config.error());
  }
  log::info("toggle_recording: nagrywanie z zapisanych ustawień");
  // Invalid UTF-8 in a string, say a device name, is replaced with U+FFFD; the default handler
  // would throw.
  return start_recording(
      state, config->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace ekr::bridge
