#pragma once
// The rectangle a region recording covers: what the user drew or typed, made into something
// every grabber and yuv420p encoder accepts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.hpp"
#include "platform/screen_cast.hpp"
#include "recording/ffmpeg_args.hpp"

namespace ekr::region {

// Sides are rounded down to this multiple (4:2:0 chroma halves both) and must reach this size.
inline constexpr uint32_t kMinSide = 32;

// A Wayland desktop shares one monitor per stream.
inline constexpr const char* kOneMonitorOnWayland =
    "Na pulpicie Wayland nagrywany obszar musi leżeć na jednym ekranie: pulpit udostępnia "
    "obraz jednego ekranu naraz";

// Clamps `wanted` (physical pixels of the virtual desktop) to the monitors it overlaps, makes
// both sides even and at least kMinSide. A rectangle that overlaps no monitor, or that is too
// small once clamped, is refused with the text the user sees.
[[nodiscard]] std::expected<ffargs::Rect, std::string> fit_region(
    const ffargs::Rect& wanted, const std::vector<ffargs::Rect>& monitors);

// The monitor whose area holds the whole rectangle, if one does.
std::optional<std::size_t> monitor_holding(const ffargs::Rect& r,
                                           const std::vector<ffargs::Rect>& monitors);

struct LayoutMonitor {
  ffargs::Rect rect;
  double scale = 1.0;
  // Its place in logical units where that differs from rect's (Wayland); rect's otherwise.
  std::optional<std::pair<int32_t, int32_t>> logical = std::nullopt;
};
// The same text for the same arrangement of monitors (in whatever order the system lists
// them), a different one as soon as a monitor is added, removed, moved, resized or rescaled:
// a region kept from an earlier run is only valid for the layout it was drawn on.
std::string layout_fingerprint(const std::vector<LayoutMonitor>& monitors);

// A rectangle in the compositor's logical coordinates (what slurp answers on Wayland) in
// the monitors' pixels: each monitor's logical place is its corner, `scale` pixels to a
// logical unit. The monitor the rectangle overlaps most decides (a region recorded on Wayland lies
// on one monitor); one that overlaps none is returned as it is, for fit_region to refuse.
ffargs::Rect from_logical(const ffargs::Rect& logical, const std::vector<LayoutMonitor>& monitors);

// The monitor whose logical area (its place, its pixels over `scale`) holds the whole of a
// rectangle in logical coordinates; none when it crosses monitors or leaves them. Checked
// before from_logical, which places a rectangle by the monitor it overlaps most.
std::optional<std::size_t> logical_monitor_holding(const ffargs::Rect& logical,
                                                   const std::vector<LayoutMonitor>& monitors);

// The part of a monitor's picture that `region` (inside `monitor`, both in pixels of the
// virtual desktop) covers, in the pixels of a stream that shows that monitor at
// stream_width × stream_height (a desktop may send it at another size than its mode), with
// even sides. Refused when that leaves less than 2 × 2 pixels.
[[nodiscard]] std::expected<ffargs::Rect, std::string> stream_crop(const ffargs::Rect& region,
                                                                   const ffargs::Rect& monitor,
                                                                   uint32_t stream_width,
                                                                   uint32_t stream_height);

// The other way: a rectangle drawn on a stream's frame (stream_width × stream_height, showing
// `monitor`) in pixels of the virtual desktop, the monitor's place added. Its edges are
// rounded out, so the crop of the result covers at least what was drawn.
ffargs::Rect from_stream(const ffargs::Rect& drawn, const ffargs::Rect& monitor,
                         uint32_t stream_width, uint32_t stream_height);

// Which of `monitors` (as read on Wayland: placed at their logical position, sized in
// pixels, turned monitors upright) a desktop's stream of stream_width × stream_height
// (upright) shows: the output the desktop names, else the one at the place it gives, either
// only when its shape is the frame's; else the only monitor of the stream's size. nullopt
// when that cannot be told.
std::optional<std::size_t> cast_monitor(const platform::CastSource& source,
                                        const std::vector<platform::RawMonitor>& monitors,
                                        uint32_t stream_width, uint32_t stream_height);

// The preview's way of naming a rectangle in place of a monitor: "region:X,Y,W,H" (decimal,
// X and Y may be negative). nullopt for anything else.
std::optional<ffargs::Rect> parse_preview_region(std::string_view text);

// "1280 × 720 od (100, 200)", as the page shows the rectangle.
std::string describe(const ffargs::Rect& r);

}  // namespace ekr::region
