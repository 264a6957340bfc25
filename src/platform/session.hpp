#pragma once
// Facts about the running program, its user and the desktop session it runs in.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ekr::platform {

// Full path of the running executable, if the system can tell.
std::optional<std::string> executable_path();
// Environment variable as UTF-8, nullopt when unset.
std::optional<std::string> env(const char* name);
uint32_t process_id();
// Whether a process with this id still runs (of this user or another).
bool process_running(int64_t pid);
// The application's own data folder (not created here): $XDG_DATA_HOME/com.ekranolog.app or
// ~/.local/share/com.ekranolog.app on Linux, %LOCALAPPDATA%\com.ekranolog.app on Windows.
[[nodiscard]] std::expected<std::string, std::string> app_data_dir();
// The folder where the application's logs live: "logs" in the data folder (not created here).
[[nodiscard]] std::expected<std::string, std::string> app_log_dir();
// The folder of the settings file (not created here): $XDG_CONFIG_HOME/ekranolog or
// ~/.config/ekranolog on Linux, %APPDATA%\Ekranolog on Windows.
[[nodiscard]] std::expected<std::string, std::string> app_config_dir();
// A folder only this user can use, created on first use (mode 0700 on POSIX).
[[nodiscard]] std::expected<std::string, std::string> private_runtime_dir();
// The user's home folder as the system states it (HOME or the account's entry on Linux,
// USERPROFILE as set on Windows); nullopt when it names none.
std::optional<std::string> home_folder();
// The conventions of the user's desktop apart from how the screen is captured: where
// recordings go by default, whether a typed "~" names the home folder, which program shows a
// folder dialog.
enum class DesktopConventions { Windows, Freedesktop };
DesktopConventions desktop_conventions();
// The X display name (":0") or "" where that has no meaning.
std::string display_name();

}  // namespace ekr::platform
