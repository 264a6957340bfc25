/*
 * Builds a new object per call, so one test's changes never reach another.
 */
#include "support/page_config.hpp"

namespace ekr::test {

nlohmann::ordered_json page_config(const std::string& output_dir) {
  // Pairs that each start with a string make this an object, not an array.
  return {{"source", "screen"},   {"monitor", "all"},  {"format", "mp4"},
          {"codec", "h264"},      {"quality", "high"}, {"fps", 30},
          {"audioSystem", false}, {"audioMic", false}, {"outputDir", output_dir},
          {"lanPush", false},     {"lanTarget", ""}};
}

}  // namespace ekr::test
