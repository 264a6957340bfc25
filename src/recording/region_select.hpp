#pragma once
// Letting the user draw the rectangle to record over the whole desktop.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "recording/ffmpeg_args.hpp"

namespace ekr::region {

// What slop (or slurp) printed with the format "%x %y %w %h", and how it ended: the drawn
// rectangle, nullopt for a cancel (exit status 1), or the text the user sees.
[[nodiscard]] std::expected<std::optional<ffargs::Rect>, std::string> read_selection(
    const platform::CapturedOutput& run, std::string_view tool);

// The monitors as the display has them now, in physical pixels of the virtual desktop.
std::vector<ffargs::Rect> live_monitor_rects();

// The command: the user draws; the answer is the fitted rectangle {"x","y","width","height"}
// in physical pixels of the virtual desktop, or null when the user cancelled.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> select_region();

}  // namespace ekr::region
