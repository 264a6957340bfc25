#pragma once
// Files and folders through the system's own calls, paths as UTF-8.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ekr::platform {

// Whether the file system has an entry at the path (a folder counts too).
bool path_exists(const std::string& path);
// Creates the folder with all missing parents; the system's text on failure.
[[nodiscard]] std::expected<void, std::string> create_dirs(const std::string& path);
// The platform's path separator for joining file names ("\\" or "/").
const char* path_separator();
// Reads a whole file, or only its last `last_bytes`; the system's text on failure.
[[nodiscard]] std::expected<std::string, std::string> read_file(
    const std::string& path, std::size_t last_bytes = std::numeric_limits<std::size_t>::max());
void remove_file(const std::string& path);
// Replaces the file's content so that a crash or a power cut at any moment leaves either
// the old or the new content under its name, never a mix: a temporary file beside it is
// written, flushed to the disk and renamed over it. The system's text on failure.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                                     std::string_view content);
// Renames a file, replacing what the new name held; the system's text on failure.
[[nodiscard]] std::expected<void, std::string> rename_file(const std::string& from,
                                                           const std::string& to);
// Size of a regular file in bytes; nullopt when it is missing or cannot be examined.
std::optional<uint64_t> file_size(const std::string& path);
// Bytes this user may still write on the file system holding the path (a folder or file);
// nullopt when the system cannot tell.
std::optional<uint64_t> free_space(const std::string& path);
// Removes a folder with everything in it; the system's text on failure.
[[nodiscard]] std::expected<void, std::string> remove_folder(const std::string& path);
// Names of the entries of a folder, sorted; empty when it cannot be read.
std::vector<std::string> folder_entries(const std::string& path);
// The file that swallows what is written to it ("/dev/null", "NUL").
const char* null_device();

}  // namespace ekr::platform
