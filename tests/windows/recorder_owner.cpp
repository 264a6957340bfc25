// Plays Ekranolog's part for the owner-lost test: starts a recorder through the platform
// layer (and so with its guard), writes the recorder's process id to a file, and waits to be
// killed.   recorder_owner PIDFILE PROGRAM ARGS...
#include <windows.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/win_common.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  using ekr::platform::win::narrow;
  const std::string pid_file = narrow(argv[1]);
  ekr::platform::Command cmd{narrow(argv[2]), {}};
  for (int i = 3; i < argc; ++i) cmd.args.push_back(narrow(argv[i]));
  auto log = ekr::platform::create_truncated(pid_file + ".log");
  if (!log) return 3;
  auto child = ekr::platform::spawn_with_stdin_pipe(cmd, *log);
  if (!child) return 4;
  // Written whole under another name first, so the test never reads half a number.
  {
    auto f = ekr::platform::create_truncated(pid_file + ".part");
    if (!f || !ekr::platform::write_all(*f, std::to_string(child->pid()))) return 5;
  }
  if (!::MoveFileW((std::wstring(argv[1]) + L".part").c_str(), argv[1])) return 6;
  ::Sleep(INFINITE);
  return 0;
}
