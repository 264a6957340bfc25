// Starts a program the way cmd.exe starts one typed at its prompt, and tells what appeared
// in the console: a console of its own (whose screen it can read back), the program given
// no handles of ours, neither inherited nor as standard handles, and for a windowed program
// no console of its own: Windows gives it none, Wine would keep it in ours, so it is
// started detached (DETACHED_PROCESS) as it would be on Windows.
//
//   console_starter [--code-page N] [--stdout-file PATH] [--interrupt TEXT] PROGRAM [ARGS...]
//
// --code-page: the console's output code page before the start (Polish cmd.exe: 852).
// --stdout-file: only standard output redirected to that file, as `PROGRAM > PATH` would.
// --interrupt: once TEXT is on the screen, Ctrl+C in the console, as if typed there. (Wine 8
// generates no Ctrl+Break: GenerateConsoleCtrlEvent fails with it.)
// Writes one JSON object to its own standard output: "exit" (the program's exit code, or
// null when it had to be killed after 120 s), "signalled", "codePageBefore",
// "codePageAfter", and "screen" (the console's lines up to the cursor, trailing blanks cut);
// {"error": TEXT} when it could not do its part.
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/win_json_text.hpp"

namespace {

using ekr::test::quoted;
using ekr::test::utf8;

std::wstring quote_argument(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (wchar_t c : a) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

HANDLE open_screen() {
  return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

std::wstring screen_text() {
  const HANDLE screen = open_screen();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring text;
  if (screen != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(screen, &info)) {
    const SHORT width = info.dwSize.X;
    std::vector<wchar_t> row(static_cast<std::size_t>(width));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      if (!ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), COORD{0, y},
                                       &got))
        break;
      std::wstring line(row.data(), got);
      line.erase(line.find_last_not_of(L' ') + 1);
      text += line + L"\n";
    }
  }
  if (screen != INVALID_HANDLE_VALUE) CloseHandle(screen);
  while (!text.empty() && text.back() == L'\n') text.pop_back();
  return text;
}

int fail(HANDLE report, const std::string& why) {
  const std::string line = "{\"error\":" + quoted(why) + "}\n";
  DWORD written = 0;
  WriteFile(report, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE report = GetStdHandle(STD_OUTPUT_HANDLE);
  UINT code_page = 0;
  std::wstring stdout_file, wait_text;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == L'-' && argv[i][1] == L'-'; i += 2) {
    const std::wstring opt = argv[i];
    if (opt == L"--code-page")
      code_page = static_cast<UINT>(std::wcstoul(argv[i + 1], nullptr, 10));
    else if (opt == L"--stdout-file")
      stdout_file = argv[i + 1];
    else if (opt == L"--interrupt")
      wait_text = argv[i + 1];
    else
      return fail(report, "unknown option " + utf8(argv[i]));
  }
  if (i >= argc) return fail(report, "no program given");
  std::wstring line;
  for (int k = i; k < argc; ++k) line += (k > i ? L" " : L"") + quote_argument(argv[k]);

  FreeConsole();
  if (!AllocConsole()) return fail(report, "AllocConsole failed");
  // Room for every line the program writes, each on one row.
  const HANDLE screen = open_screen();
  if (!SetConsoleScreenBufferSize(screen, COORD{400, 2000}))
    return fail(report, "SetConsoleScreenBufferSize failed");
  CloseHandle(screen);
  if (code_page && !SetConsoleOutputCP(code_page)) return fail(report, "SetConsoleOutputCP failed");
  const UINT code_page_before = GetConsoleOutputCP();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  BOOL inherit = FALSE;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (!stdout_file.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    file = CreateFileW(stdout_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(report, "cannot create the stdout file");
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = file;  // standard input and error: none
    inherit = TRUE;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi))
    return fail(report, "CreateProcessW failed: " + std::to_string(GetLastError()));
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  // Only now: a process that ignores Ctrl+C passes that on to the children it starts.
  SetConsoleCtrlHandler(nullptr, TRUE);

  bool signalled = false;
  if (!wait_text.empty()) {
    for (int tries = 0; tries < 600 && !signalled; ++tries) {
      if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
      if (screen_text().find(wait_text) != std::wstring::npos) {
        signalled = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        if (!signalled) {
          const DWORD why = GetLastError();
          TerminateProcess(pi.hProcess, 99);
          return fail(report, "GenerateConsoleCtrlEvent failed: " + std::to_string(why));
        }
      }
    }
  }
  std::string exit_code = "null";
  if (WaitForSingleObject(pi.hProcess, 120000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    exit_code = std::to_string(code);
  } else {
    TerminateProcess(pi.hProcess, 99);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  const std::string out = "{\"exit\":" + exit_code +
                          ",\"signalled\":" + (signalled ? "true" : "false") +
                          ",\"codePageBefore\":" + std::to_string(code_page_before) +
                          ",\"codePageAfter\":" + std::to_string(GetConsoleOutputCP()) +
                          ",\"screen\":" + quoted(utf8(screen_text().c_str())) + "}\n";
  DWORD written = 0;
  WriteFile(report, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  return 0;
}
