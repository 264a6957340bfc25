#pragma once
// Facts about the running program and its user.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>

#include "platform/capture_api.hpp"

namespace ekr::platform {

// Full path of the running executable, if the system can tell.
std::optional<std::string> executable_path();
// Whether the file system has an entry at the path (a folder counts too).
bool path_exists(const std::string& path);
// Environment variable as UTF-8, nullopt when unset.
std::optional<std::string> env(const char* name);
uint32_t process_id();
// The folder where the application's logs live (not created here).
[[nodiscard]] std::expected<std::string, std::string> app_log_dir();
// Creates the folder with all missing parents; the system's text on failure.
[[nodiscard]] std::expected<void, std::string> create_dirs(const std::string& path);
// A folder only this user can use, created on first use (mode 0700 on POSIX).
[[nodiscard]] std::expected<std::string, std::string> private_runtime_dir();
// The user's home folder as the system states it (HOME or the account's entry on Linux,
// USERPROFILE as set on Windows); nullopt when it names none.
std::optional<std::string> home_folder();
// The platform's path separator for joining file names ("\\" or "/").
const char* path_separator();
// Reads a whole file, or only its last `last_bytes`; the system's text on failure.
[[nodiscard]] std::expected<std::string, std::string> read_file(
    const std::string& path, std::size_t last_bytes = std::numeric_limits<std::size_t>::max());
void remove_file(const std::string& path);
// Size of a regular file in bytes; nullopt when it is missing or cannot be examined.
std::optional<uint64_t> file_size(const std::string& path);
// Bytes this user may still write on the file system holding the path (a folder or file);
// nullopt when the system cannot tell.
std::optional<uint64_t> free_space(const std::string& path);
// The X display name (":0") or "" where that has no meaning.
std::string display_name();
// The file that swallows what is written to it ("/dev/null", "NUL").
const char* null_device();

}  // namespace ekr::platform

namespace ekr::platform {
// Fills the buffer from the OS's cryptographic random source.
[[nodiscard]] bool random_bytes(void* buf, std::size_t n);
// From this call on, termination requests (Ctrl+C, SIGTERM) no longer end the process;
// they wake wait_for_termination_signal() instead.
void block_termination_signals();
// Blocks until a termination request arrives.
void wait_for_termination_signal();
}  // namespace ekr::platform

namespace ekr::platform {
// Process-wide settings made once at start (broken pipes become write errors, not death).
void prepare_process();
// Asks this process to end, as a termination request from outside would.
void request_termination();
}  // namespace ekr::platform
