/*
 * Converts rectangles between the three spaces a region passes through: desktop pixels, the
 * desktop's logical coordinates and the pixels of a shared stream. It also fits a region to the
 * monitors, finds the monitor that holds one or that a stream shows, and reads and writes the text
 * forms. Edges are computed in 64 bits as half-open boxes and narrowed at the end. The functions
 * keep no state; the monitor list comes from the caller, and the index results refer to that
 * list's order.
 */
#include "recording/region.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace ekr::region {
namespace {

struct Box {  // half-open, in 64 bits so no sum of a coordinate and a size overflows
  int64_t left, top, right, bottom;
};

// Widening before the addition matters: x = 2147483000 with a width of 1000 ends beyond the
// largest int32_t.
Box box_of(const ffargs::Rect& r) {
  return {r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height};
}

bool empty(const Box& b) { return b.right <= b.left || b.bottom <= b.top; }

// Boxes that don't meet give a right edge left of the left one, or a bottom above the top; empty()
// must be asked before the sizes are used.
Box intersect(const Box& a, const Box& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

}  // namespace

std::expected<ffargs::Rect, std::string> fit_region(const ffargs::Rect& wanted,
                                                    const std::vector<ffargs::Rect>& monitors) {
  if (wanted.width == 0 || wanted.height == 0)
    return std::unexpected("Nie zaznaczono obszaru do nagrania");
  if (monitors.empty()) return std::unexpected("Brak dostępnych monitorów");
  // The smallest rectangle around the parts of the monitors the region covers: what lies
  // beyond every monitor would be recorded as black, or refused by the grabber.
  const Box want = box_of(wanted);
  std::optional<Box> kept;
  for (const auto& m : monitors) {
    const Box part = intersect(want, box_of(m));
    if (empty(part)) continue;
    // Grows the box around the parts found so far. With monitors 1920x1080 at (0, 0) and 1280x1024
    // at (1920, 0), a region of 400x200 at (1800, 1000) keeps 400x80. The box can still cover a
    // gap, here the strip below the second monitor.
    kept = kept ? Box{std::min(kept->left, part.left), std::min(kept->top, part.top),
                      std::max(kept->right, part.right), std::max(kept->bottom, part.bottom)}
                : part;
  }
  if (!kept) return std::unexpected("Zaznaczony obszar leży poza wszystkimi ekranami");
  ffargs::Rect fitted;
  fitted.x = static_cast<int32_t>(kept->left);
  fitted.y = static_cast<int32_t>(kept->top);
  // Clearing the lowest bit makes the side even: 401 becomes 400. The corner stays, so the last
  // column or row is dropped.
  fitted.width = static_cast<uint32_t>(kept->right - kept->left) & ~uint32_t{1};
  fitted.height = static_cast<uint32_t>(kept->bottom - kept->top) & ~uint32_t{1};
  // Checked after the cut to the monitors and the rounding, since both can make a large enough
  // selection too small.
  if (fitted.width < kMinSide || fitted.height < kMinSide)
    return std::unexpected(
        fmt::format("Zaznaczony obszar jest za mały ({}): najmniej {} × {} pikseli na ekranie",
                    describe(fitted), kMinSide, kMinSide));
  return fitted;
}

// The index of the first monitor that contains the whole rectangle, edges included; nullopt when
// it spans two monitors or sticks out.
std::optional<std::size_t> monitor_holding(const ffargs::Rect& r,
                                           const std::vector<ffargs::Rect>& monitors) {
  const Box b = box_of(r);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Box m = box_of(monitors[i]);
    if (b.left >= m.left && b.top >= m.top && b.right <= m.right && b.bottom <= m.bottom) return i;
  }
  return std::nullopt;
}

namespace {
// Without a reported logical position the pixel corner stands in for it.
std::pair<int64_t, int64_t> logical_corner(const LayoutMonitor& m) {
  return m.logical ? std::pair<int64_t, int64_t>{m.logical->first, m.logical->second}
                   : std::pair<int64_t, int64_t>{m.rect.x, m.rect.y};
}

// The monitor's place in logical units: 3840 pixels at scale 1.5 are 2560 units wide. A scale that
// isn't positive counts as 1, which also avoids a division by zero.
Box logical_area(const LayoutMonitor& m) {
  const double s = m.scale > 0 ? m.scale : 1.0;
  const auto [x, y] = logical_corner(m);
  return {x, y, x + std::llround(m.rect.width / s), y + std::llround(m.rect.height / s)};
}
}  // namespace

std::optional<std::size_t> logical_monitor_holding(const ffargs::Rect& logical,
                                                   const std::vector<LayoutMonitor>& monitors) {
  const Box b = box_of(logical);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Box m = logical_area(monitors[i]);
    if (b.left >= m.left && b.top >= m.top && b.right <= m.right && b.bottom <= m.bottom) return i;
  }
  return std::nullopt;
}

// Converts with the scale of one monitor, the one that holds most of the rectangle, even for parts
// lying on others. At scale 2 with both corners at (1920, 0), the logical 300x200 at (2020, 50)
// becomes 600x400 at (2120, 100).
ffargs::Rect from_logical(const ffargs::Rect& logical, const std::vector<LayoutMonitor>& monitors) {
  const Box want = box_of(logical);
  const LayoutMonitor* best = nullptr;
  int64_t best_area = 0;
  for (const auto& m : monitors) {
    const Box area = logical_area(m);
    const Box part = intersect(want, area);
    if (empty(part)) continue;
    const int64_t size = (part.right - part.left) * (part.bottom - part.top);
    // On equal areas the earlier monitor stays.
    if (size > best_area) best = &m, best_area = size;
  }
  // On no monitor there is no scale to apply, so the rectangle comes back unchanged.
  if (!best) return logical;
  const double s = best->scale > 0 ? best->scale : 1.0;
  const auto px = [&](int64_t v) { return std::llround(static_cast<double>(v) * s); };
  const auto [lx, ly] = logical_corner(*best);
  // The four edges are converted, not corner and size, so two rectangles that share an edge still
  // share it after rounding.
  const int64_t left = best->rect.x + px(want.left - lx);
  const int64_t top = best->rect.y + px(want.top - ly);
  const int64_t right = best->rect.x + px(want.right - lx);
  const int64_t bottom = best->rect.y + px(want.bottom - ly);
  const auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return {clamp32(left), clamp32(top),
          static_cast<uint32_t>(std::clamp<int64_t>(right - left, 0, UINT32_MAX)),
          static_cast<uint32_t>(std::clamp<int64_t>(bottom - top, 0, UINT32_MAX))};
}

// The part of the stream's picture that shows the region. The stream may be smaller or larger than
// the monitor, so each axis has its own scale: 1920 stream pixels for 3840 monitor pixels give
// 0.5.
std::expected<ffargs::Rect, std::string> stream_crop(const ffargs::Rect& region,
                                                     const ffargs::Rect& monitor,
                                                     uint32_t stream_width,
                                                     uint32_t stream_height) {
  const Box part = intersect(box_of(region), box_of(monitor));
  if (empty(part) || monitor.width == 0 || monitor.height == 0 || stream_width == 0 ||
      stream_height == 0)
    return std::unexpected("Zaznaczony obszar nie leży na ekranie udostępnionym przez pulpit");
  const double sx = static_cast<double>(stream_width) / monitor.width;
  const double sy = static_cast<double>(stream_height) / monitor.height;
  // Whole stream pixels inside the region's part; sides made even by dropping the last one.
  const auto at = [](int64_t v, double scale, int64_t lo, int64_t hi) {
    return std::clamp<int64_t>(std::llround(static_cast<double>(v) * scale), lo, hi);
  };
  const int64_t left = at(part.left - monitor.x, sx, 0, stream_width);
  const int64_t top = at(part.top - monitor.y, sy, 0, stream_height);
  // The left edge is the lower bound here, so the width can't turn negative before the cast to
  // unsigned.
  const int64_t right = at(part.right - monitor.x, sx, left, stream_width);
  const int64_t bottom = at(part.bottom - monitor.y, sy, top, stream_height);
  ffargs::Rect crop{static_cast<int32_t>(left), static_cast<int32_t>(top),
                    static_cast<uint32_t>(right - left) & ~uint32_t{1},
                    static_cast<uint32_t>(bottom - top) & ~uint32_t{1}};
  // A side of one pixel has just been rounded down to 0, so 2 is the smallest that can remain.
  if (crop.width < 2 || crop.height < 2)
    return std::unexpected(
        fmt::format("Zaznaczony obszar jest za mały w obrazie udostępnionym przez pulpit ({})",
                    describe(crop)));
  return crop;
}

// The way back from stream_crop(), rounding outwards so that no drawn pixel is lost. For a 1920
// wide monitor sent at 1280, x = 101 with width 100 covers 151.5 to 301.5, so 151 to 302.
ffargs::Rect from_stream(const ffargs::Rect& drawn, const ffargs::Rect& monitor,
                         uint32_t stream_width, uint32_t stream_height) {
  if (stream_width == 0 || stream_height == 0) return drawn;
  const double sx = static_cast<double>(monitor.width) / stream_width;
  const double sy = static_cast<double>(monitor.height) / stream_height;
  const auto at = [](int64_t v, double scale, auto round) {
    return static_cast<int64_t>(round(static_cast<double>(v) * scale));
  };
  const auto down = [](double v) { return std::floor(v); };
  // The small allowance keeps floating-point noise just above a whole number from adding a pixel.
  const auto up = [](double v) { return std::ceil(v - 1e-9); };
  const int64_t left = at(drawn.x, sx, down), top = at(drawn.y, sy, down);
  const int64_t right = at(int64_t{drawn.x} + drawn.width, sx, up);
  const int64_t bottom = at(int64_t{drawn.y} + drawn.height, sy, up);
  return {static_cast<int32_t>(monitor.x + left), static_cast<int32_t>(monitor.y + top),
          static_cast<uint32_t>(std::max<int64_t>(0, right - left)),
          static_cast<uint32_t>(std::max<int64_t>(0, bottom - top))};
}

std::optional<std::size_t> cast_monitor(const platform::CastSource& source,
                                        const std::vector<platform::RawMonitor>& monitors,
                                        uint32_t stream_width, uint32_t stream_height) {
  // The index of the single match; a second match makes the answer ambiguous and gives nullopt, as
  // with mirrored monitors at one position.
  const auto only = [&](auto&& pred) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      if (!pred(monitors[i])) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  };
  // With one monitor there is nothing to choose, so neither the source nor the frame's shape is
  // looked at.
  if (monitors.size() == 1) return 0;
  // What the desktop says is taken only where the frame agrees: the monitor's picture at its
  // own size or scaled (a desktop may send it at its logical size). A frame of another shape
  // belies it (a wrong place, a turned monitor sent sideways): then nothing can be told.
  const auto fits = [&](std::size_t i) {
    const auto& m = monitors[i];
    if (m.width == 0 || m.height == 0 || stream_width == 0 || stream_height == 0) return false;
    const double frame = static_cast<double>(stream_width) / stream_height;
    const double monitor = static_cast<double>(m.width) / m.height;
    // Compares shapes within one percent, which leaves room for sizes rounded in scaling. For a
    // 1920x1080 monitor a 1536x864 frame fits, while 1080x1920 (0.5625 against 1.78) does not.
    return std::abs(frame - monitor) <= 0.01 * monitor;
  };
  std::optional<std::size_t> said;
  // A name takes precedence: if it matches no monitor, the position is not tried.
  if (source.output_name)
    said = only([&](const platform::RawMonitor& m) { return m.device_name == source.output_name; });
  else if (source.position)
    said = only([&](const platform::RawMonitor& m) {
      return m.logical.value_or(std::pair{m.x, m.y}) == *source.position;
    });
  // Once the desktop has named a place, a failed match ends in nullopt, without a guess by size.
  if (source.output_name || source.position) return said && fits(*said) ? said : std::nullopt;
  // Nothing was said, so the exact size must decide; two monitors of 1920x1080 leave it open.
  return only([&](const platform::RawMonitor& m) {
    return m.width == stream_width && m.height == stream_height;
  });
}

std::string layout_fingerprint(const std::vector<LayoutMonitor>& monitors) {
  std::vector<std::tuple<int32_t, int32_t, uint32_t, uint32_t, long>> rows;
  // The scale is kept as a whole percentage, so tiny differences in the floating-point value don't
  // change the text.
  for (const auto& m : monitors)
    rows.emplace_back(m.rect.x, m.rect.y, m.rect.width, m.rect.height,
                      std::lround(m.scale * 100.0));
  // Sorting makes the text independent of the order in which the monitors are listed.
  std::sort(rows.begin(), rows.end());
  std::string text;
  // Two monitors give, for example, "1920x1080+0+0@100;1280x1024+1920+0@150".
  for (const auto& [x, y, w, h, percent] : rows)
    text += fmt::format("{}{}x{}{:+}{:+}@{}", text.empty() ? "" : ";", w, h, x, y, percent);
  return text;
}

// Reads "region:x,y,width,height", so "region:-1920,0,800,600" is an 800x600 area on a monitor to
// the left. Any other text gives nullopt, which capture_preview() takes to mean a monitor.
std::optional<ffargs::Rect> parse_preview_region(std::string_view text) {
  constexpr std::string_view kPrefix = "region:";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  std::array<int64_t, 4> v{};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != ',') return std::nullopt;
      ++p;
    }
    // std::from_chars accepts neither leading blanks nor a plus sign, and reports a number too
    // large for 64 bits as an error.
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  // All four numbers must use up the text; a fifth one or a trailing blank is refused.
  if (p != end) return std::nullopt;
  constexpr int64_t kMin = INT32_MIN, kMax = INT32_MAX, kMaxSide = UINT32_MAX;
  if (v[0] < kMin || v[0] > kMax || v[1] < kMin || v[1] > kMax) return std::nullopt;
  // Sides of zero pass here and are turned down by fit_region() with a message for the user.
  if (v[2] < 0 || v[2] > kMaxSide || v[3] < 0 || v[3] > kMaxSide) return std::nullopt;
  return ffargs::Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                      static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3])};
}

std::string describe(const ffargs::Rect& r) {
  return fmt::format("{} × {} od ({}, {})", r.width, r.height, r.x, r.y);
}

}  // namespace ekr::region
