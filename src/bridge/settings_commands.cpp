#include "bridge/settings_commands.hpp"

#include <fmt/format.h>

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
                                                                {"monitor", "Ekran"}};
  for (const auto& [k, label] : kLabels)
    if (key == k) return label;
  return key;
}

}  // namespace

nlohmann::ordered_json get_settings(AppState& state) {
  const auto snap = state.settings.current();
  std::vector<MonitorChoice> monitors;
  for (const auto& m : sources::monitor_infos(platform::read_monitors()))
    monitors.push_back({m.label, m.x, m.y, m.width, m.height});
  std::vector<std::string> system, mics;
  // Listing devices can take a while (FFmpeg on Windows); only a kept device needs it.
  if (!snap.settings.audioDevice.empty() || !snap.settings.micDevice.empty()) {
    const auto devices = sources::list_audio_devices();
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
  return j;
}

std::expected<nlohmann::ordered_json, std::string> save_settings(AppState& state,
                                                                 const std::string& changes) {
  const auto j = nlohmann::json::parse(changes, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::unexpected("Nieprawidłowe ustawienia: oczekiwano obiektu JSON");
  nlohmann::ordered_json notes = nlohmann::ordered_json::array();
  for (const auto& key : state.settings.change(j))
    notes.push_back(fmt::format("Nieprawidłowa wartość ustawienia „{}” — zachowano poprzednią.",
                                shown_name(key)));
  return nlohmann::ordered_json{{"notes", std::move(notes)}};
}

}  // namespace ekr::bridge
