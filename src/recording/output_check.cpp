#include "recording/output_check.hpp"

#include <array>

#include "platform/files.hpp"

namespace ekr {

bool log_shows_write_failure(std::string_view log, std::string_view output_path) {
  // What FFmpeg's muxers and its file protocol print when a write or the final index fails.
  static constexpr std::array<std::string_view, 9> kSigns{
      "No space left on device", "Disk quota exceeded",
      "File too large",          "Input/output error",
      "Read-only file system",   "Error writing trailer",
      "Error closing file",      "av_interleaved_write_frame(): ",
      "Error muxing a packet",
  };
  std::string text(log);
  // A live stream that tee dropped ("Slave muxer #1 failed: …, continuing with 1/2 slaves.")
  // names its own error, which says nothing about the file.
  for (auto at = text.find("Slave muxer #"); at != std::string::npos;
       at = text.find("Slave muxer #", at)) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find(", continuing with ") == std::string::npos) {
      ++at;
      continue;
    }
    text.erase(at, line.size());
  }
  if (!output_path.empty()) {
    for (auto at = text.find(output_path); at != std::string::npos; at = text.find(output_path, at))
      text.erase(at, output_path.size());
  }
  for (const auto sign : kSigns)
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

std::optional<std::string> unfinished_output(const std::string& output_path,
                                             const std::string& log_path) {
  const auto size = platform::file_size(output_path);
  if (!size) return "plik nie istnieje";
  if (*size == 0) return "plik jest pusty";
  if (auto log = platform::read_file(log_path); log && log_shows_write_failure(*log, output_path))
    return "FFmpeg zgłosił błąd zapisu";
  return std::nullopt;
}

uint64_t estimated_bytes_per_second(const RecordConfig& cfg,
                                    const std::vector<SourceSize>& sources) {
  // H.264 at the "high" level on moving content lands near 0.1 bit per pixel and frame;
  // in thousandths of a bit.
  const uint64_t millibits = cfg.quality == "low" ? 25 : cfg.quality == "medium" ? 50 : 100;
  uint64_t target_width = 0;  // the scaler's fixed widths; the height follows the picture
  if (cfg.resolution == "1080p") target_width = 1920;
  if (cfg.resolution == "720p") target_width = 1280;
  if (cfg.resolution == "480p") target_width = 854;
  uint64_t pixels = 0;
  for (const auto& s : sources) {
    if (s.width == 0 || s.height == 0) continue;
    pixels += target_width > 0 ? target_width * target_width * s.height / s.width
                               : uint64_t{s.width} * s.height;
  }
  const uint64_t fps = cfg.fps > 0 ? cfg.fps : 30;
  uint64_t bits = pixels * fps * millibits / 1000;
  if (cfg.audioSystem || cfg.audioMic) bits += uint64_t{192'000} * sources.size();
  return bits / 8 + 1;
}

std::string folder_of(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return "";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

}  // namespace ekr
