#pragma once
// FFmpeg can end with exit code 0 and still leave a broken file: when the disk fills up it
// reports the failed writes in its log, keeps running, and its "q" exit is clean. These
// rules tell a finished recording from one that only looks finished.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recording/record_config.hpp"

namespace ekr {

// Whether FFmpeg's log says that writing the output failed (full disk, I/O error, quota,
// file-size limit). Occurrences of `output_path` are ignored, so a folder whose name
// happens to contain such words does not count.
[[nodiscard]] bool log_shows_write_failure(std::string_view log, std::string_view output_path);

// Why a file whose FFmpeg exited with 0 is not a finished recording (missing, empty, or its
// log reports a failed write); nullopt when it is finished.
[[nodiscard]] std::optional<std::string> unfinished_output(const std::string& output_path,
                                                           const std::string& log_path);

// Size of one captured picture before scaling.
struct SourceSize {
  uint32_t width = 0, height = 0;
};

// A generous guess of how many bytes per second a recording writes, all files together
// (`sources` has one entry per output file): the chosen quality as bits per pixel and
// frame, the picture after scaling, the frame rate, and the sound. Screen content usually
// needs far less; moving video on the screen can come close.
[[nodiscard]] uint64_t estimated_bytes_per_second(const RecordConfig& cfg,
                                                  const std::vector<SourceSize>& sources);

// The folder part of an output path ("" when it has none).
[[nodiscard]] std::string folder_of(const std::string& path);

}  // namespace ekr
