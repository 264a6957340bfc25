/*
 * Grabs one frame of the desktop or of a single monitor with FFmpeg and returns it as a data URL.
 * capture_preview reads the live monitors, picks the gdigrab or x11grab argument builder, runs
 * FFmpeg into a temporary BMP, then reads, deletes and encodes that file. The builders touch no
 * system state, so their result depends on their arguments alone. FFmpeg applies options to the
 * next file named, so grab options must stay before "-i" and output options after it.
 */
#include "sources/preview.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "platform/display.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/monitors.hpp"

namespace ekr::sources {

namespace {

// The monitor the preview is limited to: only a plain decimal index inside the list counts;
// "all", words, signs and out-of-range numbers all mean the whole desktop.
std::optional<ffargs::Rect> selected_monitor(const std::string& monitor,
                                             const std::vector<ffargs::Rect>& monitors) {
  if (monitor == "all" || monitor.empty()) return std::nullopt;
  std::size_t n = 0;
  const char* end = monitor.data() + monitor.size();
  const auto [ptr, ec] = std::from_chars(monitor.data(), end, n);
  // from_chars stops at the first character that is not a digit, so the end check rejects "1x";
  // "-1" and numbers too large for size_t fail through ec. With two monitors "1" is the last index
  // accepted.
  if (ec != std::errc() || ptr != end || n >= monitors.size()) return std::nullopt;
  return monitors[n];
}

std::string size_text(const ffargs::Rect& r) {
  return std::to_string(r.width) + "x" + std::to_string(r.height);
}

const std::vector<std::string> kGrabPrefix = {"-framerate", "1", "-draw_mouse", "0"};

void append_output(std::vector<std::string>& a, const std::string& out_path) {
  // Width is fixed at 320 and -2 makes FFmpeg derive an even height that keeps the proportions:
  // 1920x1080 becomes 320x180. "-y" overwrites a leftover file instead of asking.
  a.insert(a.end(), {"-frames:v", "1", "-vf", "scale=320:-2", "-y", out_path});
}

// Built from monitor_infos, as list_monitors is, so an index taken from that list selects the same
// rectangle here while the monitors are unchanged.
std::vector<ffargs::Rect> live_monitor_rects() {
  std::vector<ffargs::Rect> rects;
  for (const auto& m : monitor_infos(platform::read_monitors()))
    rects.push_back({m.x, m.y, m.width, m.height});
  return rects;
}

}  // namespace

std::vector<std::string> preview_args_windows(const std::string& monitor,
                                              const std::vector<ffargs::Rect>& monitors,
                                              const std::string& out_path) {
  std::vector<std::string> a = {"-f", "gdigrab"};
  a.insert(a.end(), kGrabPrefix.begin(), kGrabPrefix.end());
  // Without these options gdigrab captures the whole desktop. The offsets may be negative, for a
  // monitor left of or above the primary one.
  if (auto r = selected_monitor(monitor, monitors)) {
    a.insert(a.end(), {"-offset_x", std::to_string(r->x), "-offset_y", std::to_string(r->y),
                       "-video_size", size_text(*r)});
  }
  a.insert(a.end(), {"-i", "desktop"});
  append_output(a, out_path);
  return a;
}

std::vector<std::string> preview_args_x11(const std::string& monitor,
                                          const std::vector<ffargs::Rect>& monitors,
                                          const std::string& display, const std::string& out_path) {
  std::vector<std::string> a = {"-f", "x11grab"};
  a.insert(a.end(), kGrabPrefix.begin(), kGrabPrefix.end());
  std::string input = display;
  if (auto r = selected_monitor(monitor, monitors)) {
    a.insert(a.end(), {"-video_size", size_text(*r)});
    // A monitor at 1920,0 on display ":0" gives the input ":0+1920,0".
    input += fmt::format("+{},{}", r->x, r->y);
  }
  a.insert(a.end(), {"-i", input});
  append_output(a, out_path);
  return a;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes, rounded up: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    // The step through uint8_t matters: where char is signed, a byte above 0x7F would sign-extend
    // and overwrite its neighbours in the 24-bit group.
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E and encodes to
    // "TWFu".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left over. The absent ones count as zero bits and "=" fills the group
    // to four: "M" gives "TQ==", "Ma" gives "TWE=".
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> capture_preview(const std::string& monitor) {
  // Every preview uses the same file, and the browser bridge may deliver calls in parallel.
  static std::mutex one_at_a_time;
  // Held until the function returns, so no other call can overwrite or delete the image between
  // the capture and the read.
  std::lock_guard lock(one_at_a_time);
  const std::string program = ffmpeg_path();
  // A private folder: FFmpeg's "-y" must not follow a link someone planted under a shared name.
  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected("Preview failed: " + dir.error());
  const std::string path = *dir + platform::path_separator() + "ekranolog_preview.bmp";

  const auto monitors = live_monitor_rects();
  auto cmd = platform::hidden_command(program);
  cmd.args = platform::capture_api() == platform::CaptureApi::Gdigrab
                 ? preview_args_windows(monitor, monitors, path)
                 : preview_args_x11(monitor, monitors, platform::display_name(), path);

  auto run = platform::run_to_completion(cmd, false, true);
  if (!run) return std::unexpected("Preview failed: " + run.error().message);
  if (run->exit_code != 0) {
    // A failed run may still have left a partial image behind.
    platform::remove_file(path);
    return std::unexpected("Preview capture failed");
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected("Read preview: " + bytes.error());
  platform::remove_file(path);
  return "data:image/bmp;base64," + base64_encode(*bytes);
}

}  // namespace ekr::sources
