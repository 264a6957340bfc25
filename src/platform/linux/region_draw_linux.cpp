// On Linux the program draws no selection itself: the core runs a tool for it (slop on X11,
// slurp on wlroots desktops, Ekranolog's own ekranolog-region on a still frame elsewhere).
#include "platform/linux/wayland_outputs.hpp"
#include "platform/region_draw.hpp"

namespace ekr::platform {

std::expected<std::optional<DrawnRect>, std::string> draw_region() {
  return std::unexpected(std::string("this platform draws no selection of its own"));
}

bool compositor_has_layer_shell() { return wayland_has_layer_shell(); }

}  // namespace ekr::platform
