/*
 * Turns a command name and JSON arguments into a call on the recording, settings and source
 * functions, and their result into an Answer. dispatch scans one constant table for the name, has
 * string_arg pull out the single argument an entry may declare, then runs the entry's body with
 * the AppState and that string. Bodies pass their results through ok, fail or from, so success
 * carries JSON text and failure carries plain text. An unmatched name gives nullopt, which keeps
 * it apart from a known command that failed.
 */
#include "bridge/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "app/logger.hpp"
#include "bridge/settings_commands.hpp"
#include "recording/controller.hpp"
#include "recording/preview.hpp"
#include "recording/region_select.hpp"
#include "sources/audio_devices.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/folders.hpp"
#include "sources/monitors.hpp"
#include "sources/window_list.hpp"
#include "text/text.hpp"

namespace ekr::bridge {
namespace {

using ojson = nlohmann::ordered_json;

// Names from the system (folders, devices) need not be UTF-8; an answer must still go out.
Answer ok(const ojson& v) {
  // Compact output with non-ASCII characters kept as they are. Invalid bytes become U+FFFD, where
  // the default handler would throw.
  return Answer{true, v.dump(-1, ' ', false, ojson::error_handler_t::replace)};
}
// The body is not JSON here, so a caller has to check ok before parsing it.
Answer fail(const std::string& text) { return Answer{false, text::decode_lossy(text)}; }
// Wrapping the string in ojson makes the body a quoted, escaped JSON string: D:\a goes out as
// "D:\\a", quotes included.
Answer from(const std::expected<std::string, std::string>& r) {
  return r ? ok(ojson(*r)) : fail(r.error());
}
Answer from(const std::expected<RecordResult, std::string>& r) {
  return r ? ok(to_json(*r)) : fail(r.error());
}

// Reads a declared string argument; the text names the key, the command and the reason.
std::expected<std::string, std::string> string_arg(std::string_view command,
                                                   const nlohmann::json& args, const char* key) {
  // For pick_folder called with {} the whole text is: invalid args `current` for command
  // `pick_folder`: command pick_folder missing required key current.
  const auto prefix = fmt::format("invalid args `{}` for command `{}`: ", key, command);
  // Arguments that are null or an array end up here too, reported as a missing key.
  if (!args.is_object() || !args.contains(key))
    return std::unexpected(prefix +
                           fmt::format("command {} missing required key {}", command, key));
  const auto& v = args.at(key);
  // A key holding null counts as present and fails here. So does a config or changes sent as an
  // object: it has to arrive as a string.
  if (!v.is_string())
    return std::unexpected(prefix +
                           fmt::format("invalid type: {}, expected a string", v.type_name()));
  return v.get<std::string>();
}

struct Entry {
  std::string_view name;
  // With nullptr the call's args are not looked at, and body receives an empty string.
  const char* arg;  // the single declared argument, or nullptr
  std::function<Answer(AppState&, const std::string&)> body;
};

const std::array<Entry, 17>& table() {
  // Built on the first call and shared afterwards. The array size has to follow the number of
  // entries: one too many does not compile, one too few leaves an entry with an empty name and an
  // empty body.
  static const std::array<Entry, 17> t{{
      {"list_monitors", nullptr,
       [](AppState&, const std::string&) { return ok(sources::list_monitors()); }},
      {"list_windows", nullptr,
       [](AppState&, const std::string&) { return ok(sources::list_windows()); }},
      {"list_audio_devices", nullptr,
       [](AppState&, const std::string&) { return ok(sources::list_audio_devices()); }},
      {"capture_preview", "monitor",
       [](AppState&, const std::string& m) { return from(capture_preview(m)); }},
      {"check_ffmpeg", nullptr,
       [](AppState&, const std::string&) { return from(sources::check_ffmpeg()); }},
      {"get_default_output_dir", nullptr,
       [](AppState&, const std::string&) { return ok(ojson(sources::get_default_output_dir())); }},
      {"pick_folder", "current",
       [](AppState&, const std::string& c) { return from(sources::pick_folder(c)); }},
      {"start_recording", "config",
       [](AppState& s, const std::string& c) { return from(start_recording(s, c)); }},
      {"stop_recording", nullptr,
       [](AppState& s, const std::string&) { return from(stop_recording(s)); }},
      {"take_notice", nullptr,
       [](AppState& s, const std::string&) { return ok(ojson(take_notice(s))); }},
      {"preview_file_name", "config",
       [](AppState&, const std::string& c) {
         auto r = preview_file_name(c);
         // from has overloads for string and RecordResult only, so other result types are unpacked
         // in the entry itself.
         return r ? ok(*r) : fail(r.error());
       }},
      {"get_settings", nullptr,
       [](AppState& s, const std::string&) { return ok(get_settings(s)); }},
      {"save_settings", "changes",
       [](AppState& s, const std::string& c) {
         auto r = save_settings(s, c);
         return r ? ok(*r) : fail(r.error());
       }},
      {"toggle_pause", nullptr,
       [](AppState& s, const std::string&) {
         auto r = toggle_pause(s);
         return r ? ok(to_json(*r)) : fail(r.error());
       }},
      {"toggle_recording", nullptr,
       [](AppState& s, const std::string&) { return from(toggle_recording(s)); }},
      {"recording_state", nullptr,
       [](AppState& s, const std::string&) { return ok(current_state_event(s)); }},
      {"select_region", nullptr,
       [](AppState&, const std::string&) {
         auto r = region::select_region();
         return r ? ok(*r) : fail(r.error());
       }},
  }};
  return t;
}

}  // namespace

std::optional<Answer> dispatch(AppState& state, std::string_view command,
                               const nlohmann::json& args) {
  for (const auto& e : table()) {
    // The match is exact, including case.
    if (e.name != command) continue;
    std::string arg;
    if (e.arg) {
      auto v = string_arg(command, args, e.arg);
      // A bad argument ends the call before the body runs, so the state is untouched.
      if (!v) return fail(v.error());
      arg = std::move(*v);
    }
    // Covers the conversion to JSON as well, since that happens inside the body.
    try {
      return e.body(state, arg);
    } catch (const std::exception& ex) {
      // One bad input must not end the program: the caller gets the text instead.
      log::error("{}: {}", command, ex.what());
      // Nothing is rolled back: what the body changed before it threw stays changed.
      return fail(ex.what());
    }
  }
  return std::nullopt;
}

std::string unknown_command_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

}  // namespace ekr::bridge
