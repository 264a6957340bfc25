#include <windows.h>
//
#include <bcrypt.h>

#include <algorithm>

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

}  // namespace ekr::platform
