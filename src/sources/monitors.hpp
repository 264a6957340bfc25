#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/display.hpp"

namespace ekr::sources {

struct MonitorInfo {
  std::size_t id = 0;
  std::string label;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  double scale = 1.0;
  bool primary = false;
};

std::string monitor_label(const std::optional<std::string>& device_name, std::size_t index);
// Applies the label and primary rules to what the system reported (nullopt: unreadable).
std::vector<MonitorInfo> monitor_infos(const std::optional<platform::RawMonitorList>& raw);
nlohmann::ordered_json to_json(const MonitorInfo& m);
// The command: the live list as JSON, [] when it cannot be read.
nlohmann::ordered_json list_monitors();

}  // namespace ekr::sources
