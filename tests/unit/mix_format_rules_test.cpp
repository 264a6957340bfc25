/*
 * Checks how the fields of a Windows wave format become a MixFormat, and which raw sample format
 * name FFmpeg is then given for it. Each case passes through mix_format_from_wave_format, and the
 * result, not the expected value, goes on to raw_sample_format, so the two steps are tested as a
 * chain. Rate, channels and bits are carried over unchanged; only the float flag has to be worked
 * out, from the format tag and sometimes the sub-format GUID.
 */
#include "platform/mix_format_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recording/ffmpeg_args.hpp"

namespace ekr {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00AA00389B71.
constexpr GuidBytes kSubtypePcm{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// The float GUID written in text order (big-endian Data1..3): not the in-memory layout.
constexpr GuidBytes kFloatTextOrder{0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x10,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

TEST(MixFormatRulesTest, MapsWaveFormatFields) {
  struct Case {
    const char* name;
    WaveFormatFields wf;
    MixFormat expected;
    // Float input gives f32le whatever its bit count, as the 65535-bit case shows. Integer input
    // is named by its width: 8 gives u8, 16 s16le, 24 s24le and 32 s32le.
    const char* raw_format;  // what FFmpeg is then told
  };
  // Only byte 15 differs from the real float GUID, so a comparison that stopped short of all 16
  // bytes would wrongly report float.
  GuidBytes float_last_byte_off = kSubtypeIeeeFloat;
  float_last_byte_off[15] = 0x72;

  // The sub-format matters only under the extensible tag 0xFFFE: tag 3 is float even with a PCM
  // GUID, and tag 1 is integer even with the float GUID. An extensible format whose sub-format is
  // absent or unknown counts as integer.
  const std::vector<Case> cases = {
      {"plain PCM 16-bit", {1, 44100, 2, 16, std::nullopt}, {44100, 2, 16, false}, "s16le"},
      {"plain IEEE float", {3, 48000, 2, 32, std::nullopt}, {48000, 2, 32, true}, "f32le"},
      {"float tag ignores a stray sub-format",
       {3, 48000, 2, 32, kSubtypePcm},
       {48000, 2, 32, true},
       "f32le"},
      {"extensible float 7.1",
       {0xFFFE, 48000, 8, 32, kSubtypeIeeeFloat},
       {48000, 8, 32, true},
       "f32le"},
      {"extensible PCM 24 valid bits in 32",
       {0xFFFE, 48000, 2, 32, kSubtypePcm},
       {48000, 2, 32, false},
       "s32le"},
      {"extensible PCM 24-bit packed",
       {0xFFFE, 96000, 2, 24, kSubtypePcm},
       {96000, 2, 24, false},
       "s24le"},
      {"extensible without a sub-format",
       {0xFFFE, 48000, 2, 32, std::nullopt},
       {48000, 2, 32, false},
       "s32le"},
      {"float GUID in text byte order is not float",
       {0xFFFE, 48000, 2, 32, kFloatTextOrder},
       {48000, 2, 32, false},
       "s32le"},
      {"one byte off the float GUID",
       {0xFFFE, 48000, 2, 32, float_last_byte_off},
       {48000, 2, 32, false},
       "s32le"},
      {"float sub-format under a PCM tag is ignored",
       {1, 48000, 2, 32, kSubtypeIeeeFloat},
       {48000, 2, 32, false},
       "s32le"},
      {"8-bit PCM", {1, 8000, 1, 8, std::nullopt}, {8000, 1, 8, false}, "u8"},
      {"extreme values pass unchanged",
       {0xFFFE, 4294967295u, 65535, 65535, kSubtypeIeeeFloat},
       {4294967295u, 65535, 65535, true},
       "f32le"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const MixFormat m = mix_format_from_wave_format(tc.wf);
    EXPECT_EQ(m.sample_rate, tc.expected.sample_rate);
    EXPECT_EQ(m.channels, tc.expected.channels);
    EXPECT_EQ(m.bits_per_sample, tc.expected.bits_per_sample);
    EXPECT_EQ(m.is_float, tc.expected.is_float);
    EXPECT_EQ(ffargs::raw_sample_format(m), tc.raw_format);
  }
}

}  // namespace
}  // namespace ekr
