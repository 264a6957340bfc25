/*
 * Wraps POSIX calls and std::filesystem for reading, replacing, listing and measuring files and
 * folders. The functions share no state and can be called in any order. Failures come back as
 * values: the system's text in a std::expected, an empty optional, or a shorter list, while
 * remove_file reports nothing. The most careful path is the atomic write, which fills a temporary
 * file beside the target and then renames it over the target, so a reader opens either the old
 * content or the new.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace ekr::platform {

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> create_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

const char* path_separator() { return "/"; }

const char* null_device() { return "/dev/null"; }

// Returns at most the tail that starts last_bytes before the end: with 1000 bytes and last_bytes
// 300 it seeks to 700. A smaller file, or one whose size can't be read, is read from its start.
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t last_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(static_cast<int>(fd.get()), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) > last_bytes) {
    const off_t from = st.st_size - static_cast<off_t>(last_bytes);
    if (::lseek(static_cast<int>(fd.get()), from, SEEK_SET) < 0)
      return std::unexpected(std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(fd.get()), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void remove_file(const std::string& path) { ::unlink(path.c_str()); }

std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content) {
  // Named per process: a second Ekranolog writing at the same moment has a file of its own.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  // Takes the error number by value, because the unlink could overwrite errno before the text is
  // made.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  };
  {
    // The rename puts this very file in the target's place, so the target ends up with this file's
    // mode, not the one it had before.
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
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(f) != 0) return fail(errno);
    // release() gives up ownership first, so the destructor doesn't close the same descriptor
    // again.
    if (::close(static_cast<int>(fd.release())) != 0) return fail(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself is only lasting once the folder is on the disk too.
  const auto slash = path.rfind('/');
  // "a.txt" gives ".", "/a.txt" gives "/", and "/x/a.txt" gives "/x".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(static_cast<int>(d.get()));
  return {};
}

std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

std::expected<void, std::string> remove_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Sorted by byte value, since directory order is unspecified. A missing folder gives an empty
// list, and an error midway ends the walk with the names found so far.
std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> free_space(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail: what an unprivileged writer gets, without the blocks reserved for root.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace ekr::platform
