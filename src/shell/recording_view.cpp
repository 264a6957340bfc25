/*
 * Turns the back end's JSON state events into what is shown outside the page: menu labels, a
 * tooltip, a running time and a closing notice. Parsing comes first and yields a StateEvent, whose
 * phase and seconds suit the labels and the clock, and whose paths, error and warning make the
 * notice. Only RecordedClock keeps state between calls, and it takes no lock; the rest works from
 * its arguments alone.
 */
#include "shell/recording_view.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace ekr::shell {

namespace {

std::string clock_text(uint64_t s) {
  // Hours are padded to two digits but not limited: 3725 gives "01:02:05", 360000 gives
  // "100:00:00".
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// The folder of a file, by either separator (the Windows build sends backslashes).
std::string folder_of(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return "";
  // A file directly under the root keeps the separator: "/a.mkv" gives "/", while "/v/a.mkv" gives
  // "/v".
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

std::string name_of(const std::string& path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<StateEvent> parse_state_event(const std::string& json) {
  const auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object() || j.value("type", "") != "state") return std::nullopt;
  const auto state = j.find("state");
  if (state == j.end() || !state->is_string()) return std::nullopt;
  StateEvent e;
  if (*state == "idle")
    e.phase = RecordingPhase::idle;
  else if (*state == "recording")
    e.phase = RecordingPhase::recording;
  else if (*state == "paused")
    e.phase = RecordingPhase::paused;
  else
    return std::nullopt;
  // From here on fields are optional: a missing one or one of the wrong type keeps its default
  // instead of rejecting the event. A negative number of seconds is not unsigned, so it leaves 0.
  if (const auto s = j.find("seconds"); s != j.end() && s->is_number_unsigned())
    e.seconds = s->get<uint64_t>();
  if (const auto p = j.find("paths"); p != j.end() && p->is_array())
    for (const auto& one : *p)
      if (one.is_string()) e.paths.push_back(one.get<std::string>());
  if (const auto err = j.find("error"); err != j.end() && err->is_string())
    e.error = err->get<std::string>();
  if (const auto w = j.find("warning"); w != j.end() && w->is_string())
    e.warning = w->get<std::string>();
  return e;
}

std::string record_item_label(RecordingPhase phase) {
  return phase == RecordingPhase::idle ? "Rozpocznij nagrywanie" : "Zatrzymaj nagrywanie";
}

std::string pause_item_label(RecordingPhase phase) {
  return phase == RecordingPhase::paused ? "Wznów nagrywanie" : "Wstrzymaj nagrywanie";
}

std::string tray_tooltip(RecordingPhase phase, uint64_t seconds) {
  switch (phase) {
    case RecordingPhase::recording:
      return "Ekranolog — nagrywanie " + clock_text(seconds);
    case RecordingPhase::paused:
      return "Ekranolog — wstrzymano " + clock_text(seconds);
    case RecordingPhase::idle:
      break;
  }
  return "Ekranolog";
}

void RecordedClock::set(RecordingPhase phase, uint64_t seconds,
                        std::chrono::steady_clock::time_point now) {
  phase_ = phase;
  // Idle drops the given seconds, so the clock reads 0 until the next recording.
  seconds_ = phase == RecordingPhase::idle ? 0 : seconds;
  since_ = now;
}

uint64_t RecordedClock::seconds(std::chrono::steady_clock::time_point now) const {
  // A time before the last event would give a negative difference, which turns huge as unsigned;
  // the stored value is returned instead.
  if (phase_ != RecordingPhase::recording || now < since_) return seconds_;
  // Whole seconds only, rounded down: 10 set 2.9 s ago reads 12.
  const auto more = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
  return seconds_ + static_cast<uint64_t>(more);
}

EndNotice end_notice(const StateEvent& ended) {
  EndNotice n;
  // An error decides the summary even when files were saved; the folder below is still filled from
  // the first path.
  if (ended.error) {
    n.summary = "Nagrywanie nie powiodło się";
    n.body = *ended.error;
  } else if (ended.paths.size() > 1) {
    n.summary = fmt::format("Zapisano {} plików", ended.paths.size());
    std::string names;
    for (const auto& p : ended.paths) names += (names.empty() ? "" : "\n") + name_of(p);
    n.body = names;
  } else if (!ended.paths.empty()) {
    n.summary = "Zapisano: " + name_of(ended.paths.front());
    n.body = ended.paths.front();
  } else {
    n.summary = "Nagrywanie zakończone";
  }
  // The warning follows whatever body was chosen, or becomes the body when there is none.
  if (!ended.warning.empty()) n.body += (n.body.empty() ? "" : "\n") + ended.warning;
  if (!ended.paths.empty()) n.folder = folder_of(ended.paths.front());
  return n;
}

}  // namespace ekr::shell
