#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ekr {

// One recording's configuration, as the page sends it.
struct RecordConfig {
  std::string source;
  std::string monitor;
  std::string format;
  std::string quality;
  std::string codec;
  std::string resolution;
  uint32_t fps = 0;
  bool audioSystem = false;
  bool audioMic = false;
  std::string audioDevice;
  std::string micDevice;
  std::string outputDir;
  bool lanPush = false;
  std::string lanTarget;
  bool perScreen = false;
  std::string windowTitle;
  int32_t regionX = 0;
  int32_t regionY = 0;
  uint32_t regionW = 0;
  uint32_t regionH = 0;
  int32_t monitorX = 0;
  int32_t monitorY = 0;
  uint32_t monitorW = 0;
  uint32_t monitorH = 0;
  // The UDP port of the live stream (the settings' field); checked only with lanPush on.
  uint32_t lanPort = 9800;
  // The file-name pattern of the settings; "" names files by the default pattern.
  std::string filenamePattern;
};

// Parses the JSON text; the error is the reader's description with its position
// (without the "Nieprawidłowa konfiguracja: " prefix).
[[nodiscard]] std::expected<RecordConfig, std::string> parse_record_config(std::string_view text);

}  // namespace ekr
