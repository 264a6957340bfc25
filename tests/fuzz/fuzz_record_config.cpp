// Any byte string must give a configuration or an error text, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recording/record_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = ekr::parse_record_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r && r.error().empty()) __builtin_trap();
  return 0;
}
