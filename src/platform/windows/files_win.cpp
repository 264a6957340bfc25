/*
 * File and folder operations over Win32 and std::filesystem. Paths come in as narrow strings and
 * are widened for each call; names and error texts go back as narrow strings. Functions returning
 * std::expected carry the system's text on failure, while the queries answer with false, nullopt
 * or a shorter list. No state is kept between calls. The most delicate order is in the atomic
 * write: fill a temporary file, flush it, close it, then rename it over the target.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

// Any failure to read the attributes counts as absence, a refused access included.
bool path_exists(const std::string& path) {
  return ::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A folder that already exists is a success, not an error.
std::expected<void, std::string> create_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win::widen(path)), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

const char* path_separator() { return "\\"; }

const char* null_device() { return "NUL"; }

std::expected<std::string, std::string> read_file(const std::string& path, std::size_t last_bytes) {
  // Shared with a writer: FFmpeg's log is read while FFmpeg still has it open.
  win::UniqueHandle h(::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(win::last_error_text());
  LARGE_INTEGER size{};
  // For a file of 100,000 bytes and last_bytes 4,096, reading starts at offset 95,904. The default
  // limit is never exceeded, so the whole file is read, as it also is when the size cannot be
  // determined.
  if (::GetFileSizeEx(h.get(), &size) && static_cast<uint64_t>(size.QuadPart) > last_bytes) {
    LARGE_INTEGER from{};
    from.QuadPart = size.QuadPart - static_cast<LONGLONG>(last_bytes);
    if (!::SetFilePointerEx(h.get(), from, nullptr, FILE_BEGIN))
      return std::unexpected(win::last_error_text());
  }
  std::string out;
  char buf[65536];
  // Reads until the end, not up to the size measured above, so text appended meanwhile is included
  // and the result can exceed last_bytes.
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr))
      return std::unexpected(win::last_error_text());
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

void remove_file(const std::string& path) { ::DeleteFileW(win::widen(path).c_str()); }

// The temporary file lies beside the target, hence on the same volume, where a rename can replace
// it in one step. The target keeps its old content if any step before that fails.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content) {
  // Named per process: a second Ekranolog writing at the same moment has a file of its own.
  const std::wstring tmp =
      win::widen(path + "." + std::to_string(::GetCurrentProcessId()) + ".tmp");
  {
    // Opened with no sharing, so the inner block must close the handle before the file can be
    // renamed. CREATE_ALWAYS overwrites a leftover of the same name.
    win::UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(win::last_error_text());
    std::size_t done = 0;
    while (done < content.size()) {
      DWORD wrote = 0;
      // At most 1 MiB a call, which always fits a DWORD: 2,500,000 bytes go out as 1,048,576,
      // 1,048,576 and 402,848.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
      if (!::WriteFile(h.get(), content.data() + done, chunk, &wrote, nullptr)) {
        // The text is fetched first because the clean-up calls can change the last error. The
        // handle is closed next, since an open unshared file cannot be deleted.
        const std::string why = win::last_error_text();
        h.reset();
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(why);
      }
      done += wrote;
    }
    // Content must reach the disk before the rename, or a power cut could leave the new name on
    // incomplete data.
    if (!::FlushFileBuffers(h.get())) {
      const std::string why = win::last_error_text();
      h.reset();
      ::DeleteFileW(tmp.c_str());
      return std::unexpected(why);
    }
  }
  if (!::MoveFileExW(tmp.c_str(), win::widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const std::string why = win::last_error_text();
    ::DeleteFileW(tmp.c_str());
    return std::unexpected(why);
  }
  return {};
}

// Replaces an existing target file. Copying is not allowed, so moving a file to another volume
// fails.
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(win::last_error_text());
  return {};
}

// Deletes the contents too; a path that does not exist counts as success.
std::expected<void, std::string> remove_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(win::widen(path)), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Gives bare names, subfolders included. An error ends the listing early without being reported,
// so a missing folder looks empty. Sorting is needed because the iteration order is unspecified.
std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::path(win::widen(path)), ec), end;
       !ec && it != end; it.increment(ec))
    names.push_back(win::narrow(it->path().filename().wstring()));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<uint64_t> file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  // Joins the two 32-bit halves: high 1 and low 5 give 4,294,967,301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<uint64_t> free_space(const std::string& path) {
  // The caller's share: quotas count, unlike the volume's total free bytes.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &available, nullptr, nullptr))
    return std::nullopt;
  return available.QuadPart;
}

}  // namespace ekr::platform
