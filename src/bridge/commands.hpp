#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "recording/app_state.hpp"

namespace ekr::bridge {

// One answer to one call: a JSON value, or a plain failure text.
struct Answer {
  bool ok = false;
  std::string body;  // JSON text when ok, otherwise the failure text
};

// Runs the command; nullopt when the name is not in the table (the transport rejects it).
std::optional<Answer> dispatch(AppState& state, std::string_view command,
                               const nlohmann::json& args);

// The transport's rejection of a name that is not in the table.
std::string unknown_command_text(std::string_view command);

}  // namespace ekr::bridge
