/*
 * Checks two conversions on fixed inputs, with no device or process involved: audio device names
 * taken out of FFmpeg's DirectShow listing, and names given to render endpoints. Whole results are
 * compared, so order and duplicates count.
 */
#include "sources/audio_devices.hpp"

#include <gtest/gtest.h>

namespace ekr::sources {
namespace {

using Strings = std::vector<std::string>;

TEST(DshowAudioNames, ReadsBothListingForms) {
  struct Case {
    const char* what;
    std::string text;
    Strings names;
  };
  // Here the section header decides what a quoted name is, so just the two names after the audio
  // header count. The alternative names are quoted as well and must be skipped.
  const std::string header_form =
      "[dshow @ 0x1] DirectShow video devices (some may be both video and audio devices)\n"
      "[dshow @ 0x1]  \"Kamera HD\"\n"
      "[dshow @ 0x1]     Alternative name \"@device_pnp_\\\\?\\usb#vid_046d\"\n"
      "[dshow @ 0x1] DirectShow audio devices\n"
      "[dshow @ 0x1]  \"Mikrofon (USB Audio)\"\n"
      "[dshow @ 0x1]     Alternative name \"@device_cm_{33D9A762}\\wave_{A1B2}\"\n"
      "[dshow @ 0x1]  \"Miks stereo (Realtek)\"\n"
      "dummy: Immediate exit requested\n";
  // Without headers, the marker after each name decides. Two lines end in CR LF, and one
  // alternative name carries "(audio)" itself, yet must not be taken for a device.
  const std::string headerless_form =
      "[dshow @ 0x2] \"Kamera HD\" (video)\n"
      "[dshow @ 0x2]   Alternative name \"@device_pnp_\\\\?\\usb#vid_046d\"\n"
      "[dshow @ 0x2] \"Mikrofon (USB Audio)\" (audio)\r\n"
      "[dshow @ 0x2]   Alternative name \"@device_cm_{33D9A762}\\wave_{A1B2}\" (audio)\r\n"
      "[dshow @ 0x2] \"Kamera z mikrofonem\" (audio, video)\n";
  const Case cases[] = {
      {"header form", header_form, {"Mikrofon (USB Audio)", "Miks stereo (Realtek)"}},
      // "(audio, video)" is not "(audio)": without a header that device is not taken.
      {"headerless form", headerless_form, {"Mikrofon (USB Audio)"}},
      {"video section after audio turns the flag off",
       "DirectShow audio devices\n\"A\"\nDirectShow video devices\n\"Kamera\"\n",
       {"A"}},
      {"printed twice, kept at first position",
       "\"A\" (audio)\n\"B\" (audio)\n\"A\" (audio)\n",
       {"A", "B"}},
      {"one double quote only", "[dshow] \"Mikrofon (audio)\n", {}},
      {"empty name dropped", "[dshow] \"\" (audio)\n", {}},
      {"case-sensitive markers", "directshow audio devices\n\"A\"\n\"B\" (AUDIO)\n", {}},
      {"last line without line feed", "DirectShow audio devices\n\"A\"\n\"B\"", {"A", "B"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dshow_audio_names(c.text), c.names) << c.what;
}

TEST(RenderEndpointNames, GeneratedNamesUseTheCollectionPosition) {
  using platform::RawEndpoint;
  const std::vector<std::optional<RawEndpoint>> raw{
      RawEndpoint{"Głośniki (Realtek)", "{0.0.0.00000000}.{a}"},
      std::nullopt,  // unreadable: skipped, but number 2 is used up
      RawEndpoint{std::nullopt, "{0.0.0.00000000}.{c}"},
      RawEndpoint{"", ""},
  };
  // Four entries give three results: the unreadable one yields nothing, while the missing and the
  // empty name get their one-based positions, 3 and 4.
  const auto named = name_endpoints(raw);
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0].name, "Głośniki (Realtek)");
  EXPECT_EQ(named[0].id, "{0.0.0.00000000}.{a}");
  EXPECT_EQ(named[1].name, "Device 3");
  EXPECT_EQ(named[1].id, "{0.0.0.00000000}.{c}");
  EXPECT_EQ(named[2].name, "Device 4");
  EXPECT_EQ(named[2].id, "");
  // An absent list is accepted too and gives an empty result.
  EXPECT_TRUE(name_endpoints(std::nullopt).empty());
}

}  // namespace
}  // namespace ekr::sources
