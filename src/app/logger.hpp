#pragma once
#include <spdlog/spdlog.h>

#include <cstdint>
#include <expected>
#include <string>

namespace ekr::log {

inline constexpr uint64_t kMaxLogFileBytes = 5'000'000;

// Installs the process-wide loggers "app_lib" and "app_lib::audio": standard output plus
// <log_dir>/Ekranolog.log, levels info and above, UTC line format, one size-limited file.
[[nodiscard]] std::expected<void, std::string> install(const std::string& log_dir,
                                                       bool to_stdout = true,
                                                       uint64_t max_bytes = kMaxLogFileBytes);
// Drops the loggers (tests).
void uninstall();

// Log through the named target when it exists; silently nothing before install().
template <typename... Args>
void write(const char* target, spdlog::level::level_enum lvl, fmt::format_string<Args...> f,
           Args&&... args) {
  if (auto l = spdlog::get(target)) l->log(lvl, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) {
  write("app_lib", spdlog::level::info, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... a) {
  write("app_lib", spdlog::level::warn, f, std::forward<Args>(a)...);
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) {
  write("app_lib", spdlog::level::err, f, std::forward<Args>(a)...);
}
bool info_enabled();

}  // namespace ekr::log
