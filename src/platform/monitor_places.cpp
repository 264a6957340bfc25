/*
 * Multiplies logical monitor positions by the largest scale, keeping the originals in logical:
 * with scales 1 and 2, x 1920 becomes 3840.
 */
#include <algorithm>
#include <cmath>

#include "platform/display.hpp"

namespace ekr::platform {

void place_logical_monitors_in_pixels(std::vector<RawMonitor>& monitors) {
  double most = 0;
  for (const auto& m : monitors) most = std::max(most, m.scale > 0 ? m.scale : 1.0);
  for (auto& m : monitors) {
    m.logical = std::pair{m.x, m.y};
    m.x = static_cast<int32_t>(std::llround(m.x * most));
    m.y = static_cast<int32_t>(std::llround(m.y * most));
  }
}

}  // namespace ekr::platform
