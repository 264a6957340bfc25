#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace ekr::test {

// The recording most tests start from, as the page sends it: the whole desktop into MP4 with
// H.264 at high quality, 30 fps, no sound, no network push. Tests change keys of it.
nlohmann::ordered_json page_config(const std::string& output_dir);

}  // namespace ekr::test
