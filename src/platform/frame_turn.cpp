#include "platform/frame_turn.hpp"

#include <algorithm>
#include <cstring>

namespace ekr::platform {

std::optional<FrameTurn> frame_turn_of(uint32_t transform) {
  if (transform > static_cast<uint32_t>(FrameTurn::flipped270)) return std::nullopt;
  return static_cast<FrameTurn>(transform);
}

namespace {

bool swaps_sides(FrameTurn t) {
  return t == FrameTurn::turn90 || t == FrameTurn::turn270 || t == FrameTurn::flipped90 ||
         t == FrameTurn::flipped270;
}

}  // namespace

std::pair<uint32_t, uint32_t> upright_size(FrameTurn turn, uint32_t width, uint32_t height) {
  return swaps_sides(turn) ? std::pair{height, width} : std::pair{width, height};
}

void copy_upright(const uint8_t* buffer, uint32_t width, uint32_t height, std::size_t stride,
                  FrameTurn turn, uint8_t* out) {
  const auto [uw, uh] = upright_size(turn, width, height);
  // The upright picture's pixel (u, v) lies in the buffer at first + u * du + v * dv (bytes):
  // the compositor turned the picture by `turn` into the buffer, and this walks it back.
  const auto row = static_cast<std::ptrdiff_t>(stride);
  const std::ptrdiff_t last_row = (static_cast<std::ptrdiff_t>(height) - 1) * row;
  const std::ptrdiff_t last_column = (static_cast<std::ptrdiff_t>(width) - 1) * 4;
  std::ptrdiff_t first = 0, du = 4, dv = row;
  switch (turn) {
    case FrameTurn::none:
      break;
    case FrameTurn::turn90:  // (u, v) at (v, height - 1 - u)
      first = last_row, du = -row, dv = 4;
      break;
    case FrameTurn::turn180:  // (width - 1 - u, height - 1 - v)
      first = last_row + last_column, du = -4, dv = -row;
      break;
    case FrameTurn::turn270:  // (width - 1 - v, u)
      first = last_column, du = row, dv = -4;
      break;
    case FrameTurn::flipped:  // (width - 1 - u, v)
      first = last_column, du = -4, dv = row;
      break;
    case FrameTurn::flipped90:  // (v, u)
      du = row, dv = 4;
      break;
    case FrameTurn::flipped180:  // (u, height - 1 - v)
      first = last_row, dv = -row;
      break;
    case FrameTurn::flipped270:  // (width - 1 - v, height - 1 - u)
      first = last_row + last_column, du = -row, dv = -4;
      break;
  }
  if (du == 4) {
    // Rows stay rows in order: whole rows.
    for (uint32_t v = 0; v < uh; ++v)
      std::memcpy(out + std::size_t{v} * uw * 4, buffer + first + v * dv, std::size_t{uw} * 4);
    return;
  }
  // Otherwise pixel by pixel, in tiles, so each tile's buffer rows stay in the cache.
  constexpr uint32_t kTile = 32;
  for (uint32_t v0 = 0; v0 < uh; v0 += kTile)
    for (uint32_t u0 = 0; u0 < uw; u0 += kTile) {
      const uint32_t u_end = std::min(uw, u0 + kTile);
      for (uint32_t v = v0; v < std::min(uh, v0 + kTile); ++v) {
        const uint8_t* from = buffer + first + v * dv + u0 * du;
        uint8_t* to = out + (std::size_t{v} * uw + u0) * 4;
        for (uint32_t u = u0; u < u_end; ++u, from += du, to += 4) std::memcpy(to, from, 4);
      }
    }
}

}  // namespace ekr::platform
