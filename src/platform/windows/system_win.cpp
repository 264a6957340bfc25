/*
 * Provides process, file, random data and shutdown services on top of Win32 and `std::filesystem`.
 * Paths arrive as narrow strings and are widened for each system call; most failures come back as
 * error text, an empty optional or false. Shutdown runs through one event:
 * `block_termination_signals` installs a console handler, that handler and `request_termination`
 * set the event, and `wait_for_termination_signal` sleeps on it. Nothing here resets the event, so
 * a request made before the wait begins still ends it.
 */
#include <windows.h>
//
#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_wide.hpp"
#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

std::optional<std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // Equality means the path was cut off, because a complete one leaves room for its terminator;
    // the loop then retries with twice the space.
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// True for folders as well as files; a path whose attributes cannot be read counts as absent.
bool path_exists(const std::string& path) {
  return ::GetFileAttributesW(win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Unset, or not valid Unicode, reads as absent.
std::optional<std::string> env(const char* name) {
  const std::wstring wname = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // An empty variable also yields zero, and is returned as an empty string rather than as absent.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  // Drops the terminator that the size query had counted, which would otherwise stay in the string
  // as a null character.
  value.resize(got);
  return win::narrow_strict(value);
}

uint32_t process_id() { return ::GetCurrentProcessId(); }

bool process_running(int64_t pid) {
  if (pid <= 0) return false;
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Another user's process cannot be opened, but it runs.
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // Asks without waiting: a timeout means the process has not yet signalled its exit.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::expected<std::string, std::string> app_log_dir() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  std::wstring base;
  if (raw) base = raw;
  ::CoTaskMemFree(raw);
  if (FAILED(hr)) return std::unexpected(win::hresult_text(hr));
  return win::narrow(base) + "\\com.ekranolog.app\\logs";
}

std::expected<std::string, std::string> app_config_dir() {
  // %APPDATA% as the user's session sets it, else the known folder it normally names.
  if (auto a = env("APPDATA"); a && !a->empty()) return *a + "\\Ekranolog";
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
  std::wstring base;
  if (raw) base = raw;
  ::CoTaskMemFree(raw);
  if (FAILED(hr)) return std::unexpected(win::hresult_text(hr));
  return win::narrow(base) + "\\Ekranolog";
}

// Creates missing parents too, and a folder that already exists counts as success.
std::expected<void, std::string> create_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win::widen(path)), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The user's temporary folder: already private to the user on Windows.
std::expected<std::string, std::string> private_runtime_dir() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  // Looked up once and kept; where kernel32 lacks the function, `GetTempPathW` is used instead.
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 1];
  const DWORD n =
      get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buf) : ::GetTempPathW(MAX_PATH + 1, buf);
  // Longer than MAX_PATH means the buffer was too small and the value is the size required.
  if (n == 0 || n > MAX_PATH) return std::unexpected(win::last_error_text());
  std::wstring dir(buf, n);
  // The caller joins names with a separator of its own.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win::narrow(dir);
}

std::optional<std::string> home_folder() { return env("USERPROFILE"); }

CaptureApi capture_api() { return CaptureApi::Gdigrab; }

const char* path_separator() { return "\\"; }

const char* null_device() { return "NUL"; }

// Returns the tail of the file, or all of it when it is no longer than `last_bytes`. The cut is
// made by bytes, so the text may begin inside a line or a multi-byte character.
std::expected<std::string, std::string> read_file(const std::string& path, std::size_t last_bytes) {
  // Shared with a writer: FFmpeg's log is read while FFmpeg still has it open.
  win::UniqueHandle h(::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(win::last_error_text());
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && static_cast<uint64_t>(size.QuadPart) > last_bytes) {
    LARGE_INTEGER from{};
    // A file of 1000 bytes with `last_bytes` at 300 is read from offset 700.
    from.QuadPart = size.QuadPart - static_cast<LONGLONG>(last_bytes);
    if (!::SetFilePointerEx(h.get(), from, nullptr, FILE_BEGIN))
      return std::unexpected(win::last_error_text());
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr))
      return std::unexpected(win::last_error_text());
    // A successful read of zero bytes marks the end. Bytes a writer appends after the size was
    // taken are read too, so the result can exceed `last_bytes`.
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// The outcome is not reported, so a file that is already gone is no error for the caller.
void remove_file(const std::string& path) { ::DeleteFileW(win::widen(path).c_str()); }

// Writes a temporary file beside the target, flushes it and moves it over the target. A failure
// before the move leaves the old content in place, and each failure after the temporary file is
// opened tries to delete it.
std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                       std::string_view content) {
  // Named per process: a second Ekranolog writing at the same moment has a file of its own.
  const std::wstring tmp =
      win::widen(path + "." + std::to_string(::GetCurrentProcessId()) + ".tmp");
  {
    // Opened without sharing, hence the inner scope: the handle must be closed before the move
    // below. CREATE_ALWAYS overwrites a leftover file of the same name.
    win::UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return std::unexpected(win::last_error_text());
    std::size_t done = 0;
    while (done < content.size()) {
      DWORD wrote = 0;
      // `WriteFile` takes a 32-bit length, so content goes out in pieces of at most 1 MiB: 2.5 MiB
      // takes at least three writes.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
      if (!::WriteFile(h.get(), content.data() + done, chunk, &wrote, nullptr)) {
        // Read before the clean-up calls, which may replace the thread's last error. The handle is
        // then closed first, because the file cannot be deleted while it is open unshared.
        const std::string why = win::last_error_text();
        h.reset();
        ::DeleteFileW(tmp.c_str());
        return std::unexpected(why);
      }
      done += wrote;
    }
    // Pushes the data to disk before the rename, so that the target's name does not come to point
    // at unwritten content.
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

// An existing target file is replaced. Copying is not allowed by these flags, so a move to another
// volume fails.
std::expected<void, std::string> rename_file(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(win::last_error_text());
  return {};
}

// Deletes the whole tree; a path that does not exist is not an error. A failure part way can leave
// some entries already removed.
std::expected<void, std::string> remove_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(win::widen(path)), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Returns bare names, files and folders alike, without descending. Errors are not reported: a
// folder that cannot be opened gives an empty list, and a failure midway gives the names read so
// far. Sorting is needed because the iterator promises no order.
std::vector<std::string> folder_entries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::path(win::widen(path)), ec), end;
       !ec && it != end; it.increment(ec))
    names.push_back(win::narrow(it->path().filename().wstring()));
  std::sort(names.begin(), names.end());
  return names;
}

// Folders give no size, just like paths that cannot be read.
std::optional<uint64_t> file_size(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  // Joins two 32-bit halves: high 1 and low 5 make 4294967301. The cast must precede the shift,
  // which would not fit in 32 bits.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::optional<uint64_t> free_space(const std::string& path) {
  // The caller's share: quotas count, unlike the volume's total free bytes.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(win::widen(path).c_str(), &available, nullptr, nullptr))
    return std::nullopt;
  return available.QuadPart;
}

std::string display_name() { return ""; }

// Fills the buffer in pieces because the system call takes a 32-bit length. On false the buffer
// may be partly filled and must not be used; a length of zero succeeds at once.
bool random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

namespace {
// Signalled by Ctrl+C, Ctrl+Break, closing the console, or request_termination().
HANDLE termination_event() {
  // Manual reset, initially clear: once set, it releases every waiter, present or later. Being a
  // local static, it is created once even if threads race to the first call.
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Windows runs this on a separate thread, so it only sets the event and leaves the shutdown work
// to whoever waits.
BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(termination_event());
      // Marks the event as handled; for Ctrl+C and Ctrl+Break this keeps the default handler from
      // ending the process immediately.
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void block_termination_signals() {
  // Creates the event before the handler that uses it is installed.
  termination_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Returns at once if termination was already requested.
void wait_for_termination_signal() { ::WaitForSingleObject(termination_event(), INFINITE); }

// Belongs at the start of the process: DPI awareness has to be set before any window exists.
void prepare_process() {
  // Physical pixels for monitors and capture offsets, whatever the scaling.
  using SetAwarenessFn = BOOL(WINAPI*)(HANDLE);
  const auto set_awareness = reinterpret_cast<SetAwarenessFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // Skipped where user32 does not offer the function, leaving the awareness as it was.
  if (set_awareness) set_awareness(reinterpret_cast<HANDLE>(-4));  // per monitor, version 2
  // Messages are UTF-8 text.
  ::SetConsoleOutputCP(CP_UTF8);
}

// Ends the wait just as a console event does, and may be called repeatedly or from any thread.
void request_termination() { ::SetEvent(termination_event()); }

}  // namespace ekr::platform
