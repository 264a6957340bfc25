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
  int32_t x = 0, y = 0;  // in pixels of the virtual desktop
  double scale = 1.0;
  // Wayland: the compositor's own place of the monitor, in logical units, which is what
  // slurp, the toolkits and the ScreenCast portal speak; x and y are then derived from it.
  std::optional<std::pair<int32_t, int32_t>> logical;
};

struct RawMonitorList {
  std::vector<RawMonitor> monitors;  // in the system's order
  // Top-left of the primary monitor, when the system names one.
  std::optional<std::pair<int32_t, int32_t>> primary_origin;
};

// Wayland places monitors in logical units and sizes them in pixels; placed at their logical
// places, scaled monitors side by side overlap in pixels, and a region's pixels could belong
// to either. Each place times the largest scale keeps every monitor clear of the others
// (none is wider in pixels than its logical width times that scale) and changes nothing
// where no monitor is scaled. Keeps the logical place in `logical`.
void place_logical_monitors_in_pixels(std::vector<RawMonitor>& monitors);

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
