#pragma once
// Monitors and top-level windows as the window system reports them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ekr::platform {

struct RawMonitor {
  std::optional<std::string> device_name;
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  double scale = 1.0;
};

struct RawMonitorList {
  std::vector<RawMonitor> monitors;  // in the system's order
  // Top-left of the primary monitor, when the system names one.
  std::optional<std::pair<int32_t, int32_t>> primary_origin;
};

// nullopt when the list cannot be read at all.
std::optional<RawMonitorList> read_monitors();

struct RawWindow {
  std::string title;  // "" when the window has none
  uint64_t id = 0;
  std::optional<uint32_t> pid;  // the owning process, when the window system tells
};
// Visible top-level windows in the system's order, as the window system reports them. On
// Windows, tool and cloaked windows (never what a user means by a window) are left out.
std::vector<RawWindow> read_windows();

}  // namespace ekr::platform
