#include <windows.h>
//
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/process_wide.hpp"

namespace ekr::platform {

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
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(termination_event());
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void block_termination_signals() {
  termination_event();
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void wait_for_termination_signal() { ::WaitForSingleObject(termination_event(), INFINITE); }

void prepare_process() {
  // Physical pixels for monitors and capture offsets, whatever the scaling.
  using SetAwarenessFn = BOOL(WINAPI*)(HANDLE);
  const auto set_awareness = reinterpret_cast<SetAwarenessFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  if (set_awareness) set_awareness(reinterpret_cast<HANDLE>(-4));  // per monitor, version 2
  // Messages are UTF-8 text.
  ::SetConsoleOutputCP(CP_UTF8);
}

void request_termination() { ::SetEvent(termination_event()); }

namespace {
// A redirected stream: a file, a pipe or a console the starter handed over. A GUI program
// started from a console has none, or a leftover value that names nothing of this process.
bool usable_standard_handle(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The stream and its descriptor (and the OS handle beside them) write to the console.
void point_at_console(std::FILE* stream, int fd, DWORD which) {
  const HANDLE h =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // Bytes as they are, for the console to read as UTF-8: a text-mode descriptor on a console
  // may pass them through the C locale's code page first.
  const int console = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
  if (console < 0) {
    ::CloseHandle(h);
    return;
  }
  const bool moved = ::_dup2(console, fd) == 0;
  ::_close(console);
  if (!moved) return;
  // Whatever writes to the OS handle rather than the C stream (the log's console sink).
  ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  // A windowed program's stream starts without a descriptor, and not every C runtime will
  // reopen such a stream; msvcrt's FILE is plain, so it is given the descriptor directly.
  if (::_fileno(stream) != fd) stream->_file = fd;
  std::clearerr(stream);
  // Whole lines to the console: one fed a byte at a time cannot put UTF-8 together.
  std::setvbuf(stream, nullptr, _IOFBF, 4096);
}

// The console is the starter's: its code page goes back when we are done with it, after
// what is still buffered (exit flushes the streams only after these handlers).
UINT g_starter_code_page = 0;
void restore_starter_code_page() {
  std::fflush(nullptr);
  ::SetConsoleOutputCP(g_starter_code_page);
}
}  // namespace

void use_parent_console() {
  const bool out = usable_standard_handle(STD_OUTPUT_HANDLE);
  const bool err = usable_standard_handle(STD_ERROR_HANDLE);
  if (out && err) return;
  // Fails when the starter has no console (Explorer, a shortcut) or we already have one.
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (!out) point_at_console(stdout, 1, STD_OUTPUT_HANDLE);
  if (!err) point_at_console(stderr, 2, STD_ERROR_HANDLE);
  // Messages are UTF-8 text (prepare_process() found no console to tell).
  g_starter_code_page = ::GetConsoleOutputCP();
  if (g_starter_code_page != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
    std::atexit(restore_starter_code_page);
}

}  // namespace ekr::platform
