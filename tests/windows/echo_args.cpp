// Prints its arguments for the quoting tests, as both Windows parsers see them: the C
// runtime's argv and CommandLineToArgvW. Each argument is UTF-8 followed by a NUL byte;
// a line "--" separates the two lists. "--probe-handle V" tells whether handle V is usable. With
// "--exit N" it exits with code N (hexadecimal allowed), so codes with the top bit set can be made.
#include <windows.h>
//
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {
std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--exit")
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 0));
  if (argc == 3 && std::wstring(argv[1]) == L"--probe-handle") {
    // Exit 1 when the parent's unsignalled event is usable here, that is, was inherited.
    auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    return GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_TIMEOUT ? 1 : 0;
  }
  std::string out;
  for (int i = 1; i < argc; ++i) out += utf8(argv[i]) + '\0';
  out += "--\n";
  int n = 0;
  wchar_t** parsed = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; parsed && i < n; ++i) out += utf8(parsed[i]) + '\0';
  LocalFree(parsed);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
  return 0;
}
