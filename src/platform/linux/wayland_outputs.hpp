#pragma once
// The compositor's outputs on a Wayland session (the X11 reader's counterpart there).
#include <optional>

#include "platform/display.hpp"

namespace ekr::platform {

// nullopt when no Wayland display answers.
std::optional<RawMonitorList> read_wayland_outputs();

// Whether the compositor offers wlr-layer-shell; false when no Wayland display answers.
bool wayland_has_layer_shell();

}  // namespace ekr::platform
