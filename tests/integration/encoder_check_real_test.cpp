// The encoder check against the real FFmpeg of this machine, which has no NVIDIA, AMD or
// Intel encoder: every hardware candidate fails to open, a software encoder opens.
#include <gtest/gtest.h>

#include "recording/encoder_check.hpp"

namespace ekr {
namespace {

TEST(EncoderCheckReal, HardwareEncodersWithoutTheirDeviceFailAndSoftwareOpens) {
  std::vector<std::string> names = hardware_encoders();
  names.push_back("libx264");
  names.push_back("no_such_encoder");
  const auto opens = check_encoders_open("ffmpeg", names);
  for (const auto& hw : hardware_encoders()) {
    SCOPED_TRACE(hw);
    ASSERT_TRUE(opens.contains(hw));
    EXPECT_FALSE(opens.at(hw));
  }
  EXPECT_TRUE(opens.at("libx264"));
  EXPECT_FALSE(opens.at("no_such_encoder"));

  // An FFmpeg that is not there decides nothing, so the start tries every candidate.
  EXPECT_TRUE(check_encoders_open("/nonexistent/ffmpeg", names).empty());
}

}  // namespace
}  // namespace ekr
