#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/display.hpp"

namespace ekr::sources {

std::vector<std::string> parse_gdigrab_window_titles(std::string_view stderr_text);
// The windows a user may pick, in the order given: untitled ones and those of the process
// `own_pid` (this program's own window would record itself) left out.
std::vector<platform::RawWindow> pickable_windows(std::vector<platform::RawWindow> raw,
                                                  uint32_t own_pid);
// The id of the pickable window with exactly this title, if there is one now.
std::optional<uint64_t> find_window_by_title(const std::string& title);
// The command: [{title, handle}], [] on any failure. On Wayland one entry with an empty
// title and a `label` for the page: the desktop's chooser picks the window.
nlohmann::ordered_json list_windows();

}  // namespace ekr::sources
