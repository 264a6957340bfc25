#pragma once
// The compositor's outputs on a Wayland session (the X11 reader's counterpart there).
#include <optional>

#include "platform/display.hpp"

namespace ekr::platform {

// nullopt when no Wayland display answers.
std::optional<RawMonitorList> read_wayland_outputs();

}  // namespace ekr::platform
