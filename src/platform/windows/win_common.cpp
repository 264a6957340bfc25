/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 and COM codes into readable messages.
 * Both conversions call the system twice, first for the size and then for the text.
 */
#include "platform/windows/win_common.hpp"

#include <fmt/format.h>

namespace ekr::platform::win {

std::wstring widen(std::string_view utf8) {
  // The system call rejects a zero length, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {
// The flags pick the policy: 0 substitutes bad surrogates, while WC_ERR_INVALID_CHARS makes the
// sizing call return 0, hence nullopt.
std::optional<std::string> to_utf8(std::wstring_view wide, DWORD flags) {
  if (wide.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}
}  // namespace

std::string narrow(std::wstring_view wide) { return to_utf8(wide, 0).value_or(std::string()); }

std::optional<std::string> narrow_strict(std::wstring_view wide) {
  return to_utf8(wide, WC_ERR_INVALID_CHARS);
}

namespace {
std::string system_message(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, so the argument is really the pointer's address and LocalFree
  // must release it. Inserts stay unexpanded because no arguments are supplied.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n > 0 && buf) text.assign(buf, n);
  if (buf) ::LocalFree(buf);
  // "Access is denied.\r\n" becomes "Access is denied", so the code can follow on the same line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  return text.empty() ? std::string("unknown error") : narrow(text);
}
}  // namespace

std::string error_text(DWORD code) { return fmt::format("{} ({})", system_message(code), code); }

std::string hresult_text(HRESULT hr) {
  // Unsigned, so a failure prints as 0x80070005 rather than a negative number.
  const auto code = static_cast<DWORD>(hr);
  return fmt::format("{} (0x{:08X})", system_message(code), code);
}

}  // namespace ekr::platform::win
