#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "recording/app_state.hpp"

namespace ekr::bridge {

// The command: {settings: the kept values as the page's controls take them, notes: what fell
// back because its monitor or device is gone, notice: a damaged file (only then)}.
nlohmann::ordered_json get_settings(AppState& state);
// The command: `changes` is the JSON text of an object of the values that changed (null:
// back to the default); answers {notes: one text per value that was refused}.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> save_settings(
    AppState& state, const std::string& changes);

}  // namespace ekr::bridge
