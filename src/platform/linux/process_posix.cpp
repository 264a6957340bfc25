#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace ekr::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What a child's standard streams become: an fd of ours, or the null device.
struct StdStreams {
  int fd[3] = {-1, -1, -1};
};

// In the child between fork and exec: only async-signal-safe calls. Reports a failure as
// its errno through `report` (close-on-exec, so a successful exec closes it silently).
[[noreturn]] void child_failed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_child(const char* path, char* const* argv, const StdStreams& streams,
                             int report, bool recorder) {
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);
  // A recorder gets a session of its own: the terminal's hang-up and Ctrl+C reach only us,
  // and we finish the recording the normal way.
  if (recorder && ::setsid() < 0) child_failed(report, errno);
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = streams.fd[i];
    if (src[i] < 0) src[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (src[i] < 0) child_failed(report, errno);
    // Keep sources clear of 0..2 so one dup2 cannot overwrite another's source.
    if (src[i] < 3) src[i] = ::fcntl(src[i], F_DUPFD_CLOEXEC, 3);
    if (src[i] < 0) child_failed(report, errno);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(src[i], i) < 0) child_failed(report, errno);
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) child_failed(report, errno);
    report = 3;
  }
  // The child gets its three standard streams and nothing else of ours (log files,
  // sockets, other recorders' pipes).
  ::closefrom(4);
  // We ignore SIGPIPE (audio FIFO writes); children get the default back, and no mask.
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  child_failed(report, errno);
}

std::expected<pid_t, StartError> spawn(const Command& cmd, const StdStreams& streams,
                                       bool recorder) {
  const auto path = find_program(cmd.program);
  if (!path) return std::unexpected(StartError{true, errno_text(ENOENT)});
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartError{false, errno_text(errno)});
  UniqueFd report_r(report[0]), report_w(report[1]);
  // No handler of ours may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0)
    exec_child(path->c_str(), argv.data(), streams, static_cast<int>(report_w.get()), recorder);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(StartError{false, errno_text(fork_err)});
  report_w.reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(static_cast<int>(report_r.get()), &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(StartError{err == ENOENT, errno_text(err)});
  }
  return pid;
}

// Our end of the line every recorder's guard watches: held open, never written, for as long
// as this process lives. However we end, even killed, the kernel closes it.
int lifeline_read_end() {
  static const int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // fds[1] stays open in this process only (close-on-exec)
  }();
  return read_end;
}

// The guard, in a process of its own (async-signal-safe calls only): when we are gone while
// the recorder still runs, it asks the recorder once to finish its file, as a stop would,
// and ends it if it has not done so in time. It ends with the recorder.
[[noreturn]] void guard(int lifeline, int recorder) {
  ::setsid();
  // Both to known numbers (by way of free ones, so neither overwrites the other), then
  // nothing else of ours stays open here.
  const int lf = ::fcntl(lifeline, F_DUPFD, 10);
  const int rf = ::fcntl(recorder, F_DUPFD, 10);
  if (lf < 0 || rf < 0 || ::dup2(lf, 3) < 0 || ::dup2(rf, 4) < 0) ::_exit(1);
  lifeline = 3;
  recorder = 4;
  ::closefrom(5);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  pollfd p[2] = {{lifeline, POLLIN, 0}, {recorder, POLLIN, 0}};
  while (::poll(p, 2, -1) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  if (p[1].revents != 0) ::_exit(0);  // the recorder ended while we were there
  // One signal only: FFmpeg takes a fourth as an order to quit without finishing the file.
  ::pidfd_send_signal(recorder, SIGTERM, nullptr, 0);
  pollfd end{recorder, POLLIN, 0};
  int r;
  while ((r = ::poll(&end, 1, 20000)) < 0 && errno == EINTR) {
  }
  if (r == 0) ::pidfd_send_signal(recorder, SIGKILL, nullptr, 0);
  ::_exit(0);
}

// Starts the guard of a recorder. It is detached from us at once (its first parent ends
// right away and is reaped here) so it outlives us without being our child.
void start_guard(pid_t recorder) {
  const int lifeline = lifeline_read_end();
  if (lifeline < 0) return;
  UniqueFd pidfd(::pidfd_open(recorder, 0));
  if (!pidfd.valid()) return;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);  // the guard keeps every signal blocked
  const pid_t first = ::fork();
  if (first == 0) {
    if (::_Fork() == 0) guard(lifeline, static_cast<int>(pidfd.get()));
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (first > 0) {
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of(status);
}

}  // namespace

const char* executable_suffix() { return ""; }

// The program's path as execvp would find it, resolved before fork so the child only makes
// async-signal-safe calls.
std::optional<std::string> find_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    // An empty entry means the current folder, as execvp reads it.
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append("/").append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

void UniqueFd::reset(intptr_t fd) {
  if (fd_ != -1) ::close(static_cast<int>(fd_));
  fd_ = fd;
}

std::expected<std::optional<int32_t>, std::string> Child::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  if (r == 0) return std::optional<int32_t>{};
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

int32_t Child::wait() {
  if (exit_code_) return *exit_code_;
  exit_code_ = wait_blocking(static_cast<pid_t>(pid_));
  return *exit_code_;
}

void Child::terminate() {
  if (pid_ > 0 && !exit_code_) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

std::expected<CapturedOutput, StartError> run_to_completion(const Command& cmd, bool capture_stdout,
                                                            bool capture_stderr) {
  StdStreams streams;
  UniqueFd out_r, out_w, err_r, err_w;
  struct Stream {
    bool capture;
    int target;
    UniqueFd* r;
    UniqueFd* w;
  };
  for (const Stream& s :
       {Stream{capture_stdout, 1, &out_r, &out_w}, Stream{capture_stderr, 2, &err_r, &err_w}}) {
    auto [capture, target, r, w] = s;
    if (capture) {
      auto p = make_pipe();
      if (!p) return std::unexpected(StartError{false, p.error()});
      *r = std::move(p->first);
      *w = std::move(p->second);
      streams.fd[target] = static_cast<int>(w->get());
    }
  }
  auto pid = spawn(cmd, streams, false);
  out_w.reset();
  err_w.reset();
  if (!pid) return std::unexpected(pid.error());

  CapturedOutput result;
  // Drain both pipes together so a child filling one cannot block on the other.
  std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
  UniqueFd* fds[2] = {&out_r, &err_r};
  std::string read_error;
  char buf[65536];
  while (fds[0]->valid() || fds[1]->valid()) {
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int k = 0; k < 2; ++k) {
      if (fds[k]->valid()) {
        p[n] = pollfd{static_cast<int>(fds[k]->get()), POLLIN, 0};
        which[n++] = k;
      }
    }
    if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = errno_text(errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[i]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (got < 0) read_error = errno_text(errno);
        fds[which[i]]->reset();
      }
    }
  }
  out_r.reset();
  err_r.reset();
  result.exit_code = wait_blocking(*pid);
  if (!read_error.empty()) return std::unexpected(StartError{false, read_error});
  return result;
}

std::expected<Child, StartError> spawn_with_stdin_pipe(const Command& cmd,
                                                       const UniqueFd& stderr_file) {
  auto p = make_pipe();
  if (!p) return std::unexpected(StartError{false, p.error()});
  auto& [in_r, in_w] = *p;
  StdStreams streams;
  streams.fd[0] = static_cast<int>(in_r.get());
  streams.fd[2] = static_cast<int>(stderr_file.get());
  auto pid = spawn(cmd, streams, true);
  if (!pid) return std::unexpected(pid.error());
  in_r.reset();
  start_guard(*pid);
  return Child(*pid, std::move(in_w));
}

std::expected<UniqueFd, std::string> create_truncated(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(fd);
}

bool write_all(const UniqueFd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(fd.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string replace_process(const std::string& path, char** argv) {
  ::execv(path.c_str(), argv);
  return errno_text(errno);
}

}  // namespace ekr::platform
