#pragma once
// Turns the fields of a playback device's WAVEFORMATEX(TENSIBLE) into a MixFormat.
// Plain integers and bytes, so the rule is built and tested on every platform.
#include <array>
#include <cstdint>
#include <optional>

#include "platform/mix_format.hpp"

namespace ekr {

inline constexpr uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// A GUID as it lies in memory: Data1, Data2, Data3 little-endian, then Data4's 8 bytes.
using GuidBytes = std::array<uint8_t, 16>;

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 00000003-0000-0010-8000-00AA00389B71.
inline constexpr GuidBytes kSubtypeIeeeFloat{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct WaveFormatFields {
  uint16_t format_tag = 0;       // wFormatTag
  uint32_t samples_per_sec = 0;  // nSamplesPerSec
  uint16_t channels = 0;         // nChannels
  uint16_t bits_per_sample = 0;  // wBitsPerSample (container size)
  // SubFormat, read only when format_tag is extensible; absent when the block is too
  // short to carry one (cbSize < 22).
  std::optional<GuidBytes> sub_format;
};

[[nodiscard]] MixFormat mix_format_from_wave_format(const WaveFormatFields& wf);

}  // namespace ekr
