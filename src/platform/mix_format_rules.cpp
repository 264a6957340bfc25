#include "platform/mix_format_rules.hpp"

namespace ekr {

MixFormat mix_format_from_wave_format(const WaveFormatFields& wf) {
  MixFormat m;
  m.sample_rate = wf.samples_per_sec;
  m.channels = wf.channels;
  // The container size, not the valid bits: 24-in-32 travels as 32-bit samples.
  m.bits_per_sample = wf.bits_per_sample;
  m.is_float = wf.format_tag == kWaveFormatIeeeFloat ||
               (wf.format_tag == kWaveFormatExtensible && wf.sub_format == kSubtypeIeeeFloat);
  return m;
}

}  // namespace ekr
