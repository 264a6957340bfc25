#pragma once
#include <cstdint>

namespace ekr {

// A playback device's shared-mode sample format.
struct MixFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;  // container size
  bool is_float = false;
};

}  // namespace ekr
