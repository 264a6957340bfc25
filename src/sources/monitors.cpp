/*
 * Turns the system's raw monitor list into labelled entries and then into JSON. monitor_infos
 * keeps the reported order, and an entry's id is its position there, so an id is only meaningful
 * while that list stays the same.
 */
#include "sources/monitors.hpp"

#include <string_view>

namespace ekr::sources {

namespace {
void strip_repeated_prefix(std::string_view& s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}
}  // namespace

std::string monitor_label(const std::optional<std::string>& device_name, std::size_t index) {
  std::string_view name = device_name ? std::string_view(*device_name) : std::string_view();
  // Windows device names carry these prefixes. With them gone, "\\.\DISPLAY2" at index 0 starts
  // with "DISPLAY" and is labelled "Monitor 1", while a more telling name is kept.
  strip_repeated_prefix(name, "\\\\.\\");
  strip_repeated_prefix(name, "\\\\?\\");
  if (!name.empty() && !name.starts_with("DISPLAY")) return std::string(name);
  // The number is the list position, never the digit in the device name.
  return "Monitor " + std::to_string(index + 1);
}

std::vector<MonitorInfo> monitor_infos(const std::optional<platform::RawMonitorList>& raw) {
  std::vector<MonitorInfo> out;
  if (!raw) return out;
  // When no primary origin was reported, the first monitor is taken as primary.
  const auto& primary = raw->primary_origin;
  out.reserve(raw->monitors.size());
  for (std::size_t i = 0; i < raw->monitors.size(); ++i) {
    const auto& m = raw->monitors[i];
    MonitorInfo info;
    info.id = i;
    info.label = monitor_label(m.device_name, i);
    info.width = m.width;
    info.height = m.height;
    info.x = m.x;
    info.y = m.y;
    info.scale = m.scale;
    // Matched by origin, so two monitors mirrored at the primary's corner are both primary.
    info.primary = primary ? (m.x == primary->first && m.y == primary->second) : i == 0;
    out.push_back(std::move(info));
  }
  return out;
}

nlohmann::ordered_json to_json(const MonitorInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["label"] = m.label;
  j["width"] = m.width;
  j["height"] = m.height;
  j["x"] = m.x;
  j["y"] = m.y;
  j["scale"] = m.scale;
  j["primary"] = m.primary;
  return j;
}

nlohmann::ordered_json list_monitors() {
  // Starting from an explicit array makes an empty result serialize as [] rather than null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& m : monitor_infos(platform::read_monitors())) out.push_back(to_json(m));
  return out;
}

}  // namespace ekr::sources
