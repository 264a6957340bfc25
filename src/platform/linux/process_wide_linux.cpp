#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/process_wide.hpp"

namespace ekr::platform {

bool random_bytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

namespace {
// Termination requests wake a waiting thread through a pipe. A handler (not a blocked mask
// and sigwait) is used because libraries may start threads before main, and a signal
// delivered to one of those would otherwise end the process without cleaning up.
int g_termination_pipe[2] = {-1, -1};

void on_termination(int) {
  const char c = 1;
  const int saved = errno;
  (void)!::write(g_termination_pipe[1], &c, 1);
  errno = saved;
}
}  // namespace

void block_termination_signals() {
  if (g_termination_pipe[0] != -1) return;
  if (::pipe2(g_termination_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = on_termination;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void wait_for_termination_signal() {
  char c = 0;
  while (::read(g_termination_pipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }
void request_termination() { on_termination(SIGTERM); }
void use_parent_console() {}

}  // namespace ekr::platform
