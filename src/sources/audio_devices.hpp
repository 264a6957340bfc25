#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio.hpp"

namespace ekr::sources {

struct AudioEndpoint {
  std::string name;
  std::string id;
};
// Applies the "Device N" naming rule; unreadable entries are skipped but use up their number.
std::vector<AudioEndpoint> name_endpoints(
    const std::optional<std::vector<std::optional<platform::RawEndpoint>>>& raw);
std::vector<std::string> parse_dshow_audio_names(std::string_view stderr_text);
// The command: {system: [{name, id}], microphones: [..]}; empty lists on failure.
nlohmann::ordered_json list_audio_devices();

}  // namespace ekr::sources
