#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recording/app_state.hpp"
#include "recording/controller.hpp"
#include "sources/monitors.hpp"

namespace ekr::bridge {

// The command: {settings: the kept values as the page's controls take them, notes: what fell
// back because its monitor or device is gone, notice: a damaged file (only then)}.
nlohmann::ordered_json get_settings(AppState& state);
// The command: `changes` is the JSON text of an object of the values that changed (null:
// back to the default); answers {notes: one text per value that was refused}.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> save_settings(
    AppState& state, const std::string& changes);

// The recording configuration the page would send for these kept settings, against the live
// monitors and devices: a device kept as the default, or one that is gone, is the list's
// first, as the page's lists show it. Refused, with the reason, where the kept settings do not
// say what to record (a window, a region not drawn yet).
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> kept_record_config(
    const Settings& kept, const std::vector<sources::MonitorInfo>& monitors,
    const std::vector<std::string>& system_devices, const std::vector<std::string>& microphones);
// The command: idle, starts a recording of the kept settings; recording or paused, stops it.
// Answers the start's or the stop's answer.
[[nodiscard]] std::expected<RecordResult, std::string> toggle_recording(AppState& state);

}  // namespace ekr::bridge
