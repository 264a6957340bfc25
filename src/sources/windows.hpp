#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ekr::sources {

std::vector<std::string> parse_gdigrab_window_titles(std::string_view stderr_text);
// The command: [{title, handle}], [] on any failure.
nlohmann::ordered_json list_windows();

}  // namespace ekr::sources
