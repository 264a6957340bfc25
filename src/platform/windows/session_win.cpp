/*
 * Answers questions about the running process, its user's environment and the folders the program
 * uses. `app_log_dir` builds on `app_data_dir`, while `app_config_dir` and `home_folder` read
 * through `env`. The application folders are only named here, not created. Folder lookups that
 * fail return error text, and the other lookups return an empty optional.
 */
#include <windows.h>
//
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/capture_api.hpp"
#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"

namespace ekr::platform {

std::optional<std::string> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // A truncated path returns the full buffer size, so only a smaller count is complete.
    // Otherwise the buffer doubles: 260, 520, 1040 characters.
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return win::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Unset, or not valid Unicode, reads as absent.
std::optional<std::string> env(const char* name) {
  const std::wstring wname = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Zero can mean a missing variable or an empty one; the error code, cleared beforehand, tells
  // them apart.
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  // The first call counted the terminating null and this one does not: for "abc", `n` is 4 and
  // `got` is 3.
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got);
  return win::narrow_strict(value);
}

uint32_t process_id() { return ::GetCurrentProcessId(); }

bool process_running(int64_t pid) {
  if (pid <= 0) return false;
  win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // Another user's process cannot be opened, but it runs.
  if (!h.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // A process handle becomes signalled on exit, so a zero wait that times out means it is still
  // running.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::expected<std::string, std::string> app_data_dir() {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  std::wstring base;
  // Copied before the shell's buffer is freed, which has to happen on failure too.
  if (raw) base = raw;
  ::CoTaskMemFree(raw);
  if (FAILED(hr)) return std::unexpected(win::hresult_text(hr));
  return win::narrow(base) + "\\com.ekranolog.app";
}

std::expected<std::string, std::string> app_log_dir() {
  auto data = app_data_dir();
  if (!data) return data;
  return *data + "\\logs";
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

// The user's temporary folder: already private to the user on Windows.
std::expected<std::string, std::string> private_runtime_dir() {
  using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2Fn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 1];
  const DWORD n =
      get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buf) : ::GetTempPathW(MAX_PATH + 1, buf);
  // A result above MAX_PATH is the size needed, not a length written, so `buf` holds no path then.
  if (n == 0 || n > MAX_PATH) return std::unexpected(win::last_error_text());
  std::wstring dir(buf, n);
  // The caller joins names with a separator of its own.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return win::narrow(dir);
}

std::optional<std::string> home_folder() { return env("USERPROFILE"); }

CaptureApi capture_api() { return CaptureApi::Gdigrab; }

DesktopConventions desktop_conventions() { return DesktopConventions::Windows; }

std::string display_name() { return ""; }

}  // namespace ekr::platform
