#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace ekr {

// RFC 4648 Base64: standard alphabet, padded, no line breaks.
std::string base64_encode(std::string_view bytes);
// The command (one frame of the monitor, recorded as a small picture): a data URL of a BMP, or one
// of the three failure texts.
[[nodiscard]] std::expected<std::string, std::string> capture_preview(const std::string& monitor);

}  // namespace ekr
