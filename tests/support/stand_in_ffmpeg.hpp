#pragma once
// The bash stand-in for FFmpeg (tests/support/ffmpeg), for cases the real one cannot show:
// its behaviour is chosen through FAKE_* environment variables listed at its top.
#include <filesystem>
#include <string>

namespace ekr::test {

// Puts the stand-in into the folder as "ffmpeg".
void put_stand_in_ffmpeg(const std::filesystem::path& folder);
// A PATH on which the folder's programs come before the system's.
std::string path_before_system(const std::filesystem::path& folder);

}  // namespace ekr::test
