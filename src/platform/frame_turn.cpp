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
  const auto pixel = [&](uint32_t x, uint32_t y) {
    return buffer + y * stride + std::size_t{x} * 4;
  };
  // Where the upright picture's pixel (u, v) lies in the buffer. The compositor turned the
  // picture by `turn` into the buffer; this undoes it.
  const auto source = [&](uint32_t u, uint32_t v) -> std::pair<uint32_t, uint32_t> {
    switch (turn) {
      case FrameTurn::none:
        return {u, v};
      case FrameTurn::turn90:
        return {v, height - 1 - u};
      case FrameTurn::turn180:
        return {width - 1 - u, height - 1 - v};
      case FrameTurn::turn270:
        return {width - 1 - v, u};
      case FrameTurn::flipped:
        return {width - 1 - u, v};
      case FrameTurn::flipped90:
        return {v, u};
      case FrameTurn::flipped180:
        return {u, height - 1 - v};
      case FrameTurn::flipped270:
        return {width - 1 - v, height - 1 - u};
    }
    return {u, v};
  };
  if (!swaps_sides(turn)) {
    // Rows stay rows: whole rows when only their order changes.
    for (uint32_t v = 0; v < uh; ++v) {
      uint8_t* row = out + std::size_t{v} * uw * 4;
      if (turn == FrameTurn::none || turn == FrameTurn::flipped180) {
        std::memcpy(row, pixel(0, source(0, v).second), std::size_t{uw} * 4);
        continue;
      }
      for (uint32_t u = 0; u < uw; ++u) {
        const auto [x, y] = source(u, v);
        std::memcpy(row + std::size_t{u} * 4, pixel(x, y), 4);
      }
    }
    return;
  }
  // Columns become rows: in tiles, so each tile's buffer rows stay in the cache.
  constexpr uint32_t kTile = 32;
  for (uint32_t v0 = 0; v0 < uh; v0 += kTile)
    for (uint32_t u0 = 0; u0 < uw; u0 += kTile)
      for (uint32_t v = v0; v < std::min(uh, v0 + kTile); ++v)
        for (uint32_t u = u0; u < std::min(uw, u0 + kTile); ++u) {
          const auto [x, y] = source(u, v);
          std::memcpy(out + (std::size_t{v} * uw + u) * 4, pixel(x, y), 4);
        }
}

}  // namespace ekr::platform
