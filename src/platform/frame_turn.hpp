#pragma once
// A desktop's screen buffer lies as the monitor's panel scans it out; a monitor turned or
// mirrored in the desktop's settings therefore comes sideways, upside down or mirrored. The
// wayland output transform the desktop names (PipeWire's video-transform meta) tells how, and
// these copy the picture back upright, as the user sees it. Plain bytes, so the rule is built
// and tested on every platform.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace ekr::platform {

// The compositor's own turn of the picture into its buffer, as wl_output names it: the
// rotations are counter-clockwise, "flipped" mirrors around the vertical axis first.
enum class FrameTurn : uint8_t {
  none,
  turn90,
  turn180,
  turn270,
  flipped,
  flipped90,
  flipped180,
  flipped270,
};

// The turn of a wl_output / SPA_META_VideoTransform value, nullopt for one it does not know.
std::optional<FrameTurn> frame_turn_of(uint32_t transform);

// The size of the upright picture of a width × height buffer.
std::pair<uint32_t, uint32_t> upright_size(FrameTurn turn, uint32_t width, uint32_t height);

// Copies a width × height buffer of 4-byte pixels (`stride` bytes a row) upright into `out`,
// upright_size(...) pixels with rows packed.
void copy_upright(const uint8_t* buffer, uint32_t width, uint32_t height, std::size_t stride,
                  FrameTurn turn, uint8_t* out);

}  // namespace ekr::platform
