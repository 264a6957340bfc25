#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ekr::sources {

// Picks the FFmpeg executable: EKRANOLOG_FFMPEG when set, else beside the program (bin/
// first), else the bare name.
std::string ffmpeg_path();
// Same rule over given facts (`exe_suffix`: "" or ".exe"), so it can be tested without
// touching the disk.
std::string ffmpeg_path_from(const std::optional<std::string>& exe_path,
                             std::string_view exe_suffix, bool (*exists)(const std::string&));
// What "<ffmpeg> -version" prints on standard output (decoded), or nullopt when it cannot
// be started.
std::optional<std::string> ffmpeg_version_output(const std::string& ffmpeg);
// The command: FFmpeg's first output line, or the not-found text.
[[nodiscard]] std::expected<std::string, std::string> check_ffmpeg();

}  // namespace ekr::sources
