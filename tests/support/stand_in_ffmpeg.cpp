#include "support/stand_in_ffmpeg.hpp"

namespace ekr::test {

void put_stand_in_ffmpeg(const std::filesystem::path& folder) {
  // Throws if the folder already has an ffmpeg.
  std::filesystem::copy(EKR_STAND_IN_FFMPEG, folder / "ffmpeg");
}

std::string path_before_system(const std::filesystem::path& folder) {
  // The inherited PATH is left out.
  return folder.string() + ":/usr/bin:/bin";
}

}  // namespace ekr::test
