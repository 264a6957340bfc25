/*
 * Tells the program about its own process, the folders it may use and the kind of desktop session
 * it runs in. Most answers come from environment variables read through one helper, with a
 * fallback when a variable is unset or empty. The data, log and config folders are only worked out
 * as paths, while the private runtime folder is also created and checked. No state is kept, so
 * each call reads the environment again.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/capture_api.hpp"
#include "platform/session.hpp"

namespace ekr::platform {

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

// A variable that is set but empty gives an empty string, not nullopt, so callers test for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_running(int64_t pid) {
  // kill() reads 0 and negative numbers as process groups, not as one process.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks that the process exists; EPERM means it does, under
  // another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold a ')' itself, so the last one is sought: in "42 (a) b) Z 1" the
  // state is two characters after it.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

namespace {
std::optional<std::string> home_dir() {
  if (auto h = env("HOME"); h && !h->empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}
}  // namespace

std::expected<std::string, std::string> app_data_dir() {
  // A relative XDG path is ignored, as the XDG base directory specification asks.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/')
    return *x + "/com.ekranolog.app";
  if (auto h = home_dir()) return *h + "/.local/share/com.ekranolog.app";
  return std::unexpected("nie można ustalić katalogu domowego");
}

std::expected<std::string, std::string> app_log_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data + "/logs";
}

std::expected<std::string, std::string> app_config_dir() {
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x + "/ekranolog";
  if (auto h = home_dir()) return *h + "/.config/ekranolog";
  return std::unexpected("nie można ustalić katalogu domowego");
}

std::expected<std::string, std::string> private_runtime_dir() {
  std::string dir;
  if (auto x = env("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') {
    dir = *x + "/ekranolog";
  } else {
    dir = "/tmp/ekranolog-" + std::to_string(::getuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::strerror(errno));
  // Refuse a folder someone else planted: it must be ours, a real folder, and private.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(dir + ": katalog nie jest prywatny");
  return dir;
}

std::optional<std::string> home_folder() { return home_dir(); }

CaptureApi capture_api() {
  // On Wayland x11grab sees only XWayland windows and black elsewhere, even with DISPLAY set.
  const auto wayland = env("WAYLAND_DISPLAY");
  if ((wayland && !wayland->empty()) || env("XDG_SESSION_TYPE") == "wayland")
    return CaptureApi::PipeWire;
  return CaptureApi::X11grab;
}

DesktopConventions desktop_conventions() { return DesktopConventions::Freedesktop; }

std::string display_name() {
  auto d = env("DISPLAY");
  return d && !d->empty() ? *d : ":0";
}

}  // namespace ekr::platform
