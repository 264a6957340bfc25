#pragma once
// The system's own way to let the user drag a rectangle over the whole desktop, where this
// platform has one in the program (Windows); elsewhere the core runs a tool for it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ekr::platform {

struct DrawnRect {
  int32_t x = 0, y = 0;            // physical pixels of the virtual desktop; negative left of or
  uint32_t width = 0, height = 0;  // above the primary monitor
};

// Blocks until the user accepts (releases the button, or Enter) or cancels (Esc, the right
// button): the rectangle, nullopt for a cancel, or why no selection could be shown.
[[nodiscard]] std::expected<std::optional<DrawnRect>, std::string> draw_region();

// On a Wayland session: whether the compositor lets a program draw over every monitor
// (wlr-layer-shell: wlroots desktops offer it, GNOME and KDE Plasma do not), as a selection
// tool needs. False elsewhere.
[[nodiscard]] bool compositor_has_layer_shell();

}  // namespace ekr::platform
