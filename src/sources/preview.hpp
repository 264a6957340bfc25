#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "recording/ffmpeg_args.hpp"

namespace ekr::sources {

// gdigrab arguments for one preview frame of the monitor ("all" or an index) into out_path.
std::vector<std::string> preview_args_windows(const std::string& monitor,
                                              const std::vector<ffargs::Rect>& monitors,
                                              const std::string& out_path);
// x11grab arguments for the same frame: the monitor's rectangle as "display+X,Y".
std::vector<std::string> preview_args_x11(const std::string& monitor,
                                          const std::vector<ffargs::Rect>& monitors,
                                          const std::string& display, const std::string& out_path);
// RFC 4648 Base64: standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);
// The command: a data URL of a BMP, or one of the three failure texts.
[[nodiscard]] std::expected<std::string, std::string> capture_preview(const std::string& monitor);

}  // namespace ekr::sources
