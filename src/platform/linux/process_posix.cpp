#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // We ignore SIGPIPE (audio FIFO writes); children must get the default back.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::expected<pid_t, StartError> spawn(const Command& cmd, SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(StartError{rc == ENOENT, errno_text(rc)});
  return pid;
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

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(intptr_t fd) {
  if (fd_ != -1) ::close(static_cast<int>(fd_));
  fd_ = fd;
}

void Child::reap_if_needed() {
  if (pid_ > 0 && !exit_code_) {
    auto st = try_wait();
    if (!st || !*st) {
      terminate();
      wait();
    }
  }
  pid_ = -1;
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

Command hidden_command(std::string program) { return Command{std::move(program), {}}; }

std::expected<CapturedOutput, StartError> run_to_completion(const Command& cmd, bool capture_stdout,
                                                            bool capture_stderr) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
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
      posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(w->get()), target);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  auto pid = spawn(cmd, setup);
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
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(in_r.get()), 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, static_cast<int>(stderr_file.get()), 2);
  auto pid = spawn(cmd, setup);
  if (!pid) return std::unexpected(pid.error());
  in_r.reset();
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

}  // namespace ekr::platform
