/*
 * Finds an FFmpeg executable and runs it with -version to learn whether it starts. Nothing is kept
 * between calls here, so each check works out the path anew.
 */
#include "sources/ffmpeg.hpp"

#include <filesystem>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "text/text.hpp"

namespace ekr::sources {

std::string ffmpeg_path_from(const std::optional<std::string>& exe_path,
                             std::string_view exe_suffix, bool (*exists)(const std::string&)) {
  if (!exe_path) return "ffmpeg";
  const std::filesystem::path exe = text::utf8_path(*exe_path);
  // A bare "ekranolog" names no folder; going on would look for "bin/ffmpeg" under the current
  // directory instead of beside the program.
  if (!exe.has_parent_path()) return "ffmpeg";
  const auto dir = exe.parent_path();
  const std::string name = "ffmpeg" + std::string(exe_suffix);
  // For "/opt/ekr/app" and an empty suffix this tries "/opt/ekr/bin/ffmpeg", then
  // "/opt/ekr/ffmpeg"; the first that exists wins.
  for (const auto& candidate : {dir / "bin" / name, dir / name}) {
    if (exists(text::path_utf8(candidate))) return text::path_utf8(candidate);
  }
  return "ffmpeg";
}

std::string ffmpeg_path() {
  // Another FFmpeg than the one that came with the program, which stays as it is.
  if (auto chosen = platform::env("EKRANOLOG_FFMPEG"); chosen && !chosen->empty()) return *chosen;
  return ffmpeg_path_from(platform::executable_path(), platform::executable_suffix(),
                          &platform::path_exists);
}

std::optional<std::string> ffmpeg_version_output(const std::string& ffmpeg) {
  auto cmd = platform::hidden_command(ffmpeg);
  cmd.args = {"-version"};
  auto out = platform::run_to_completion(cmd, true, true);
  if (!out) return std::nullopt;
  return text::decode_lossy(out->stdout_bytes);
}

std::expected<std::string, std::string> check_ffmpeg() {
  const auto out = ffmpeg_version_output(ffmpeg_path());
  if (!out) return std::unexpected("FFmpeg nie znaleziony. Sprawdź instalację.");
  const std::string& decoded = *out;
  // Having started is enough to count as found: the exit code is not looked at, and a silent run
  // gives the plain name.
  if (decoded.empty()) return "ffmpeg";
  const auto lines = text::split_lines(decoded);
  return lines.empty() ? std::string() : lines.front();
}

}  // namespace ekr::sources
