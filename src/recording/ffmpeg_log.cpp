#include "recording/ffmpeg_log.hpp"

#include <algorithm>
#include <charconv>

#include "platform/files.hpp"
#include "text/text.hpp"

namespace ekr {

std::string log_lines_tail(std::string text) {
  // FFmpeg ends its statistics lines with a bare CR, and after a crash nothing else follows
  // them: counted as one line they would be the whole log.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) text[i] = '\n';
  return text::last_lines(text, 3);
}

std::string log_tail(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return "";
  return log_lines_tail(std::move(*bytes));
}

bool video_input_opened(const std::string& log_path) {
  auto log = platform::read_file(log_path);
  return log && log->find("Input #0") != std::string::npos;
}

bool inputs_opened(const std::string& log_path, const ffargs::Args& args) {
  // Only inputs are named by "-i"; no output option is spelt that way.
  const auto inputs = std::count(args.begin(), args.end(), std::string("-i"));
  auto log = platform::read_file(log_path);
  if (!log) return false;
  std::ptrdiff_t seen = 0;
  for (auto at = log->find("Input #"); at != std::string::npos; at = log->find("Input #", at + 1))
    ++seen;
  return seen >= inputs;
}

std::optional<double> input_start_seconds(std::string_view log, int index) {
  const std::string header = "Input #" + std::to_string(index) + ",";
  const auto at = log.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  // Its "Duration: ..., start: S, bitrate: ..." line comes before its streams.
  const auto block_end = log.find("Stream #", at);
  const auto block =
      log.substr(at, block_end == std::string_view::npos ? block_end : block_end - at);
  constexpr std::string_view kStart = "start: ";
  const auto s = block.find(kStart);
  if (s == std::string_view::npos) return std::nullopt;
  const auto number = block.substr(s + kStart.size());
  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number cut off by a log still being written has no "," after it yet.
  if (ec != std::errc() || ptr == number.data() || ptr == number.data() + number.size() ||
      *ptr != ',')
    return std::nullopt;
  return value;
}

bool ffmpeg_ready(const std::string& log_path) {
  auto log = platform::read_file(log_path);
  return log && log->find("Output #0") != std::string::npos;
}

}  // namespace ekr
