/*
 * Gives the program its Linux system calls: process and session facts, file and folder work,
 * random bytes and termination signals. File functions turn errno or an error_code into text or an
 * empty result, so they report failures without throwing their own errors. Folder paths come from
 * XDG variables first and the home folder second. The only shared state is the termination pipe:
 * block_termination_signals() creates it, the handler or request_termination() writes to it, and
 * wait_for_termination_signal() reads from it, so the first must run before the others.
 */
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_wide.hpp"
#include "platform/session.hpp"

namespace ekr::platform {

std::optional<std::string> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Set but empty gives an empty string, not nullopt; callers that need a value check for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

uint32_t process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_running(int64_t pid) {
  // 0 and negative numbers would make kill() address process groups.
  if (pid <= 0) return false;
  // Signal 0 only probes. EPERM still means the process exists, just under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Searching from the end copes with a ')' inside the command name: "7 (x) y) S 1" gives state S.
  // When the stat file cannot be read, the answer stays "running".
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

std::expected<std::string, std::string> app_log_dir() {
  std::string base;
  // Only an absolute XDG path is used; otherwise the default under the home folder applies.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') {
    base = *x;
  } else if (auto h = home_dir()) {
    base = *h + "/.local/share";
  } else {
    return std::unexpected("nie można ustalić katalogu domowego");
  }
  return base + "/com.ekranolog.app/logs";
}

std::expected<std::string, std::string> app_config_dir() {
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x + "/ekranolog";
  if (auto h = home_dir()) return *h + "/.config/ekranolog";
  return std::unexpected("nie można ustalić katalogu domowego");
}

std::expected<void, std::string> create_dirs(const std::string& path) {
  std::error_code ec;
  // Missing parents are created too, and a folder that already exists is no error.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<std::string, std::string> private_runtime_dir() {
  std::string dir;
  if (auto x = env("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') {
    dir = *x + "/ekranolog";
  } else {
    dir = "/tmp/ekranolog-" + std::to_string(::getuid());
  }
  // An existing folder is accepted here only to be checked below, since mkdir's mode does not
  // apply to it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::strerror(errno));
  // Refuse a folder someone else planted: it must be ours, a real folder, and private.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::strerror(errno));
  // Any group or other permission bit refuses the folder: mode 0750 leaves 050 after the mask,
  // 0700 leaves 0.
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

const char* path_separator() { return "/"; }

const char* null_device() { return "/dev/null"; }

// Returns the end of the file when it is longer than last_bytes, otherwise all of it.
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t last_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(static_cast<int>(fd.get()), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) > last_bytes) {
    // With 100 bytes in the file and last_bytes 30, reading starts at 70. The test above keeps
    // this above or at zero.
    const off_t from = st.st_size - static_cast<off_t>(last_bytes);
    if (::lseek(static_cast<int>(fd.get()), from, SEEK_SET) < 0)
      return std::unexpected(std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(fd.get()), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Writes a temporary file beside the target and renames it over the target, so a reader finds
// either the old content or the new, never half of it. The result has the temporary file's
// permissions, created as 0600.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content) {
  // Named per process: a second Ekranolog writing at the same moment has a file of its own.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  // The error number is passed in by value because unlink may change errno before the text is
  // made.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  };
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
    const int f = static_cast<int>(fd.get());
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(f, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      // write() may take only part of the data, so the next round continues after what was taken.
      done += static_cast<std::size_t>(n);
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    if (::fsync(f) != 0) return fail(errno);
    // release() gives up ownership, so the destructor does not close the descriptor a second time,
    // and close's own error can be seen.
    if (::close(static_cast<int>(fd.release())) != 0) return fail(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself is only lasting once the folder is on the disk too.
  const auto slash = path.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place here, so a failed folder sync is not reported as a failed
  // write.
  if (d.valid()) (void)::fsync(static_cast<int>(d.get()));
  return {};
}

// Replaces an existing file at the new path; a move to another file system fails, as rename cannot
// copy.
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

std::expected<void, std::string> remove_folder(const std::string& path) {
  std::error_code ec;
  // Removes the contents as well; a path that does not exist is no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable folder gives an empty list, and an error midway ends the loop with the names
  // found so far.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  // Folders, devices and pipes have no size here, only regular files do; links are followed.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> free_space(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail: what an unprivileged writer gets, without the blocks reserved for root.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

std::string display_name() {
  auto d = env("DISPLAY");
  return d && !d->empty() ? *d : ":0";
}

}  // namespace ekr::platform

#include <signal.h>
#include <sys/random.h>

namespace ekr::platform {

// Fills the whole buffer or returns false, in which case part of it may already be written.
bool random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop moves on by what it got. Flags 0
    // means it waits until the kernel's generator is ready.
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {
// Termination requests wake a waiting thread through a pipe. A handler (not a blocked mask
// and sigwait) is used because libraries may start threads before main, and a signal
// delivered to one of those would otherwise end the process without cleaning up.
int g_termination_pipe[2] = {-1, -1};

// Calls only write(), which is allowed in a signal handler. errno is put back because the
// interrupted code may be about to read it.
void on_termination(int) {
  const char c = 1;
  const int saved = errno;
  (void)!::write(g_termination_pipe[1], &c, 1);
  errno = saved;
}
}  // namespace

// Installs handlers and does not mask the signals. A second call returns at once, as the pipe
// already exists.
void block_termination_signals() {
  if (g_termination_pipe[0] != -1) return;
  if (::pipe2(g_termination_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  // Lets many system calls interrupted by these signals resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void wait_for_termination_signal() {
  char c = 0;
  // The byte stays in the pipe until read, so a signal that came before this call still ends the
  // wait.
  while (::read(g_termination_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace ekr::platform

namespace ekr::platform {
// Writing to a pipe whose reader has left then fails with EPIPE instead of ending the process.
void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }
// Wakes the waiting thread the way a real signal does, without sending one.
void request_termination() { on_termination(SIGTERM); }
}  // namespace ekr::platform
