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

Box box_of(const ffargs::Rect& r) {
  return {r.x, r.y, int64_t{r.x} + r.width, int64_t{r.y} + r.height};
}

bool empty(const Box& b) { return b.right <= b.left || b.bottom <= b.top; }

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
    kept = kept ? Box{std::min(kept->left, part.left), std::min(kept->top, part.top),
                      std::max(kept->right, part.right), std::max(kept->bottom, part.bottom)}
                : part;
  }
  if (!kept) return std::unexpected("Zaznaczony obszar leży poza wszystkimi ekranami");
  ffargs::Rect fitted;
  fitted.x = static_cast<int32_t>(kept->left);
  fitted.y = static_cast<int32_t>(kept->top);
  fitted.width = static_cast<uint32_t>(kept->right - kept->left) & ~uint32_t{1};
  fitted.height = static_cast<uint32_t>(kept->bottom - kept->top) & ~uint32_t{1};
  if (fitted.width < kMinSide || fitted.height < kMinSide)
    return std::unexpected(
        fmt::format("Zaznaczony obszar jest za mały ({}): najmniej {} × {} pikseli na ekranie",
                    describe(fitted), kMinSide, kMinSide));
  return fitted;
}

std::optional<std::size_t> monitor_holding(const ffargs::Rect& r,
                                           const std::vector<ffargs::Rect>& monitors) {
  const Box b = box_of(r);
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const Box m = box_of(monitors[i]);
    if (b.left >= m.left && b.top >= m.top && b.right <= m.right && b.bottom <= m.bottom) return i;
  }
  return std::nullopt;
}

std::string layout_fingerprint(const std::vector<LayoutMonitor>& monitors) {
  std::vector<std::tuple<int32_t, int32_t, uint32_t, uint32_t, long>> rows;
  for (const auto& m : monitors)
    rows.emplace_back(m.rect.x, m.rect.y, m.rect.width, m.rect.height,
                      std::lround(m.scale * 100.0));
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const auto& [x, y, w, h, percent] : rows)
    text += fmt::format("{}{}x{}{:+}{:+}@{}", text.empty() ? "" : ";", w, h, x, y, percent);
  return text;
}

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
    const auto [next, ec] = std::from_chars(p, end, v[i]);
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  constexpr int64_t kMin = INT32_MIN, kMax = INT32_MAX, kMaxSide = UINT32_MAX;
  if (v[0] < kMin || v[0] > kMax || v[1] < kMin || v[1] > kMax) return std::nullopt;
  if (v[2] < 0 || v[2] > kMaxSide || v[3] < 0 || v[3] > kMaxSide) return std::nullopt;
  return ffargs::Rect{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]),
                      static_cast<uint32_t>(v[2]), static_cast<uint32_t>(v[3])};
}

std::string describe(const ffargs::Rect& r) {
  return fmt::format("{} × {} od ({}, {})", r.width, r.height, r.x, r.y);
}

}  // namespace ekr::region
