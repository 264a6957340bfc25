/*
 * Builds the JSON list of audio devices: outputs with name and id under "system", microphone names
 * under "microphones". Outputs come from the platform and get a numbered name when they have none.
 * Microphones come from the platform too, or from the listing FFmpeg prints when the platform
 * offers no list.
 */
#include "sources/audio_devices.hpp"

#include <algorithm>

#include "platform/process.hpp"
#include "sources/ffmpeg.hpp"
#include "text/text.hpp"

namespace ekr::sources {

namespace {

bool contains(std::string_view line, std::string_view what) {
  return line.find(what) != std::string_view::npos;
}

void append_unique(std::vector<std::string>& list, std::string name) {
  if (name.empty() || std::find(list.begin(), list.end(), name) != list.end()) return;
  list.push_back(std::move(name));
}

// FFmpeg's DirectShow device listing, where the platform has no microphone list of its own.
std::vector<std::string> dshow_microphones() {
  auto cmd = platform::hidden_command(ffmpeg_path());
  // The input "dummy" is only a placeholder: FFmpeg prints the devices to stderr and ends with an
  // error, so stderr is what gets parsed.
  cmd.args = {"-f", "dshow", "-list_devices", "true", "-i", "dummy"};
  auto out = platform::run_to_completion(cmd, true, true);
  if (!out) return {};
  return parse_dshow_audio_names(text::decode_lossy(out->stderr_bytes));
}

}  // namespace

std::vector<AudioEndpoint> name_endpoints(
    const std::optional<std::vector<std::optional<platform::RawEndpoint>>>& raw) {
  std::vector<AudioEndpoint> out;
  if (!raw) return out;
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const auto& e = (*raw)[i];
    if (!e) continue;  // unreadable, but its number stays taken
    AudioEndpoint a;
    a.id = e->id;
    // Numbered by position in the raw list: if the second of three is unreadable and the third has
    // no name, the third is still "Device 3".
    a.name = e->name && !e->name->empty() ? *e->name : "Device " + std::to_string(i + 1);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> parse_dshow_audio_names(std::string_view stderr_text) {
  std::vector<std::string> names;
  bool in_audio = false;
  std::size_t pos = 0;
  // A last line without a newline is parsed too. If it leaves through a continue, pos is already
  // size + 1, which ends the loop.
  while (pos <= stderr_text.size()) {
    std::size_t end = stderr_text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = stderr_text.size();
    std::string_view line = stderr_text.substr(pos, end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;

    if (contains(line, "DirectShow video devices")) {
      in_audio = false;
    } else if (contains(line, "DirectShow audio devices")) {
      in_audio = true;
    } else if (contains(line, "Alternative name")) {
      // These lines also hold a quoted string, so they must be dropped before the search for
      // quotes.
      continue;
    } else if (!in_audio && !contains(line, "(audio)")) {
      // Accepts two layouts: names under an audio heading, or lines that each carry "(audio)".
      continue;
    } else {
      const std::size_t open = line.find('"');
      if (open == std::string_view::npos) continue;
      const std::size_t close = line.find('"', open + 1);
      if (close == std::string_view::npos) continue;
      append_unique(names, std::string(line.substr(open + 1, close - open - 1)));
    }
    if (last) break;
  }
  return names;
}

nlohmann::ordered_json list_audio_devices() {
  nlohmann::ordered_json j;
  j["system"] = nlohmann::ordered_json::array();
  for (const auto& e : name_endpoints(platform::read_render_endpoints())) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["id"] = e.id;
    j["system"].push_back(std::move(item));
  }
  std::vector<std::string> mics;
  // An empty list from the platform counts as an answer; FFmpeg is asked only when there is no
  // list at all.
  if (auto own = platform::read_microphones()) {
    for (auto& m : *own) append_unique(mics, std::move(m));
  } else {
    mics = dshow_microphones();
  }
  j["microphones"] = mics;
  return j;
}

}  // namespace ekr::sources
