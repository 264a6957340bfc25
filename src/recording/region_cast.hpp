#pragma once
// A region on Wayland: the desktop shares whole monitors, one per stream, so a region is cut
// out of the stream of the one monitor that holds it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/screen_cast.hpp"
#include "recording/ffmpeg_args.hpp"

namespace ekr::region {

struct RegionStream {
  std::size_t monitor = 0;  // the index in the monitor list that holds the region
  std::string token_key;    // that monitor's own grant, as for one file per monitor
};
// Refused when no one monitor holds the whole (fitted) region.
[[nodiscard]] std::expected<RegionStream, std::string> region_stream(
    const ffargs::Rect& region, const std::vector<ffargs::Rect>& monitors);

// The crop of a granted stream (frames of width × height, `source` as the desktop tells)
// that holds the region. A stream of another monitor, or of one that cannot be told, is
// refused with the user's text; a grant of the wrong monitor is dropped so that the next
// start asks again.
[[nodiscard]] std::expected<ffargs::Rect, std::string> region_crop(
    const ffargs::Rect& region, const std::vector<ffargs::Rect>& monitors,
    const RegionStream& stream, const platform::CastSource& source, uint32_t width,
    uint32_t height);

// The program that shows the region's windows on Wayland (ekranolog-region): beside this
// one in the build, in ../libexec/ekranolog once installed. nullopt when it is missing.
std::optional<std::string> region_window_program();

// While a region records on a desktop that lets a program draw over the screens
// (wlr-layer-shell), a thin outline just outside it, which the crop never holds; it shows as
// long as the returned child lives. No child (nothing shown) elsewhere, or when it cannot be
// shown (logged in `log_dir`).
platform::Child show_region_outline(const ffargs::Rect& region, const std::string& log_dir);

}  // namespace ekr::region
