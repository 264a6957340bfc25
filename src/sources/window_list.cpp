#include "sources/window_list.hpp"

#include <array>
#include <charconv>

#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "sources/ffmpeg.hpp"
#include "text/text.hpp"

namespace ekr::sources {

std::vector<std::string> parse_gdigrab_window_titles(std::string_view stderr_text) {
  std::vector<std::string> titles;
  for (const auto& raw_line : text::split_lines(stderr_text)) {
    const std::string line = text::trim(raw_line);
    if (!line.starts_with("[gdigrab")) continue;
    const auto open = line.find('"');
    if (open == std::string::npos) continue;
    const auto close = line.find('"', open + 1);
    if (close == std::string::npos) continue;
    std::string title = line.substr(open + 1, close - open - 1);
    if (title.empty() || title == "desktop") continue;
    titles.push_back(std::move(title));
  }
  return titles;
}

std::vector<platform::RawWindow> pickable_windows(std::vector<platform::RawWindow> raw,
                                                  uint32_t own_pid) {
  std::erase_if(raw,
                [&](const platform::RawWindow& w) { return w.title.empty() || w.pid == own_pid; });
  return raw;
}

namespace {

std::vector<platform::RawWindow> current_windows() {
  return pickable_windows(platform::read_windows(), platform::process_id());
}

nlohmann::ordered_json window_json(const std::string& title, const std::string& handle) {
  nlohmann::ordered_json j;
  j["title"] = title;
  j["handle"] = handle;
  return j;
}

// FFmpeg's listing comes first. Mainline gdigrab lists no windows at all, so when it names
// none the window manager's own list is taken: gdigrab finds those windows by title too.
nlohmann::ordered_json list_windows_gdigrab() {
  auto out = nlohmann::ordered_json::array();
  std::vector<std::string> titles;
  auto cmd = platform::hidden_command(ffmpeg_path());
  cmd.args = {"-f", "gdigrab", "-list_devices", "true", "-i", "dummy"};
  if (auto run = platform::run_to_completion(cmd, true, true))
    titles = parse_gdigrab_window_titles(text::decode_lossy(run->stderr_bytes));
  if (titles.empty())
    for (auto& w : current_windows()) titles.push_back(std::move(w.title));
  for (const auto& title : titles) out.push_back(window_json(title, "title=" + title));
  return out;
}

std::string hex_id(uint64_t id) {
  std::array<char, 16> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), id, 16);
  return "0x" + std::string(buf.data(), res.ptr);
}

// On X11 the window manager knows the windows; the id lets the recorder find one again.
nlohmann::ordered_json list_windows_x11() {
  auto out = nlohmann::ordered_json::array();
  for (const auto& w : current_windows()) out.push_back(window_json(w.title, hex_id(w.id)));
  return out;
}

// On Wayland no program may list the others' windows; the desktop's own chooser asks which
// one when the recording starts. One entry says so, so the list is not just empty.
nlohmann::ordered_json list_windows_portal() {
  auto entry = window_json("", "portal");
  entry["label"] = "Okno wskażesz w oknie wyboru pulpitu po rozpoczęciu nagrywania";
  return nlohmann::ordered_json::array({entry});
}

}  // namespace

nlohmann::ordered_json list_windows() {
  switch (platform::capture_api()) {
    case platform::CaptureApi::Gdigrab:
      return list_windows_gdigrab();
    case platform::CaptureApi::PipeWire:
      return list_windows_portal();
    case platform::CaptureApi::X11grab:
      break;
  }
  return list_windows_x11();
}

std::optional<uint64_t> find_window_by_title(const std::string& title) {
  for (const auto& w : current_windows())
    if (w.title == title) return w.id;
  return std::nullopt;
}

}  // namespace ekr::sources
