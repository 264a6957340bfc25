#include "platform/frame_turn.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ekr::platform {
namespace {

using Picture = std::vector<std::vector<uint8_t>>;  // rows of pixel ids

// A buffer of `rows` with each pixel's first byte its id, every row padded to `stride`.
std::vector<uint8_t> buffer_of(const Picture& rows, std::size_t stride) {
  std::vector<uint8_t> bytes(stride * rows.size(), 0xEE);
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      for (std::size_t b = 0; b < 4; ++b)
        bytes[y * stride + x * 4 + b] = static_cast<uint8_t>(rows[y][x] * 4 + b);
  return bytes;
}

TEST(FrameTurn, TurnedAndMirroredBuffersComeBackUpright) {
  // The monitor as the user sees it, 3 × 2 pixels.
  const Picture upright = {{0, 1, 2}, {3, 4, 5}};
  struct Case {
    uint32_t transform;  // as the desktop names it
    Picture buffer;      // the picture turned by the compositor into its buffer
  };
  const std::vector<Case> cases = {
      {0, {{0, 1, 2}, {3, 4, 5}}},
      // counter-clockwise: the right column becomes the top row
      {1, {{2, 5}, {1, 4}, {0, 3}}},
      {2, {{5, 4, 3}, {2, 1, 0}}},
      {3, {{3, 0}, {4, 1}, {5, 2}}},
      // mirrored around the vertical axis, then turned
      {4, {{2, 1, 0}, {5, 4, 3}}},
      {5, {{0, 3}, {1, 4}, {2, 5}}},
      {6, {{3, 4, 5}, {0, 1, 2}}},
      {7, {{5, 2}, {4, 1}, {3, 0}}},
  };
  const std::vector<uint8_t> want = buffer_of(upright, 3 * 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transform);
    const auto turn = frame_turn_of(c.transform);
    ASSERT_TRUE(turn.has_value());
    const auto w = static_cast<uint32_t>(c.buffer[0].size());
    const auto h = static_cast<uint32_t>(c.buffer.size());
    EXPECT_EQ(upright_size(*turn, w, h), (std::pair<uint32_t, uint32_t>{3, 2}));
    // Rows padded past their pixels, as a desktop's buffer may be: the padding never shows.
    const std::size_t stride = w * 4 + 8;
    const auto bytes = buffer_of(c.buffer, stride);
    std::vector<uint8_t> out(want.size(), 0);
    copy_upright(bytes.data(), w, h, stride, *turn, out.data());
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(frame_turn_of(8), std::nullopt);
}

TEST(FrameTurn, ATurnedFrameLargerThanOneTileComesBackWhole) {
  // 70 × 45: tiles of the copy end inside the picture on both axes.
  const uint32_t w = 70, h = 45;
  Picture buffer(h, std::vector<uint8_t>(w));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) buffer[y][x] = static_cast<uint8_t>((x * 7 + y * 13) % 61);
  // Turned clockwise into the buffer (270): upright (u, v) lies at (w - 1 - v, u).
  Picture upright(w, std::vector<uint8_t>(h));
  for (uint32_t v = 0; v < w; ++v)
    for (uint32_t u = 0; u < h; ++u) upright[v][u] = buffer[u][w - 1 - v];
  const auto bytes = buffer_of(buffer, w * 4);
  std::vector<uint8_t> out(bytes.size());
  copy_upright(bytes.data(), w, h, w * 4, FrameTurn::turn270, out.data());
  EXPECT_EQ(out, buffer_of(upright, h * 4));
}

}  // namespace
}  // namespace ekr::platform
