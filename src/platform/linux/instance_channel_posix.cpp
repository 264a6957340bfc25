/*
 * Lets one running instance per runtime folder own a Unix socket, and lets later starts reach it.
 * claim_instance takes a file lock, then creates the socket and hands both to a listener, whose
 * accept yields one peer per connection. connect_instance is the other side: it tries the socket
 * and consults the same lock to tell an absent instance from one still starting. Both sides
 * compare the peer's uid with their own before handing out a peer. Peers move bytes on
 * non-blocking sockets, with poll enforcing the deadlines.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/instance_channel.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"

namespace ekr::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string sys_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

int fd_of(const UniqueFd& f) { return static_cast<int>(f.get()); }

// Never negative, because poll takes a negative timeout as "wait for ever".
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false when it passed first.
std::expected<bool, std::string> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is worked out again on each round, so signals can't stretch the wait.
    const int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(sys_text("poll", errno));
    // Also true when poll reports only an error or a hang-up; the send or recv that follows then
    // gives the actual cause.
    return r > 0;
  }
}

struct Paths {
  std::string socket, lock;
};

std::expected<Paths, std::string> channel_paths() {
  auto dir = private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  Paths p{*dir + "/instance", *dir + "/instance.lock"};
  // The path needs room for its terminating null: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused. address_of copies without a check and relies on this.
  if (p.socket.size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(p.socket + ": ścieżka gniazda jest za długa");
  return p;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// The kernel recorded these credentials when the connection was set up, so the other side can't
// simply claim a uid.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(sys_text("SO_PEERCRED", errno));
  return cred.uid;
}

// Expects a non-blocking socket: a blocking send could outlast the deadline that wait_for keeps.
class SocketPeer final : public ChannelPeer {
 public:
  explicit SocketPeer(UniqueFd fd) : fd_(std::move(fd)) {}

  // The limit covers the whole text, not each send. On failure, part of it may already have gone
  // out.
  std::expected<void, std::string> write_all(std::string_view bytes,
                                             std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    while (!bytes.empty()) {
      auto ready = wait_for(fd_of(fd_), POLLOUT, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected("przekroczony czas oczekiwania");
      // MSG_NOSIGNAL: a client gone away must not end us with SIGPIPE.
      const ssize_t n = ::send(fd_of(fd_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::unexpected(sys_text("send", errno));
      // A send may take only part: of 1000 bytes with 400 sent, the next round offers the other
      // 600.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  // Returns what a single recv delivers, which may be less than size. 0 means the other side has
  // closed its end.
  std::expected<std::size_t, std::string> read_some(char* data, std::size_t size,
                                                    Clock::time_point deadline) override {
    for (;;) {
      auto ready = wait_for(fd_of(fd_), POLLIN, deadline);
      if (!ready) return std::unexpected(ready.error());
      if (!*ready) return std::unexpected("przekroczony czas oczekiwania");
      const ssize_t n = ::recv(fd_of(fd_), data, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sys_text("recv", errno));
      return static_cast<std::size_t>(n);
    }
  }

  UniqueFd fd_;
};

class SocketListener final : public InstanceListener {
 public:
  SocketListener(UniqueFd lock, UniqueFd sock, UniqueFd wake_read, UniqueFd wake_write,
                 std::string path)
      : lock_(std::move(lock)),
        sock_(std::move(sock)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        path_(std::move(path)) {}

  ~SocketListener() override {
    // Still holding the lock: the file removed is ours, not a newer instance's.
    ::unlink(path_.c_str());
  }

  // Blocks until something happens. An empty result means that the listener was closed or that
  // poll failed; a null peer with a text means that this connection failed or was refused.
  Accepted accept() override {
    for (;;) {
      if (closed_.load()) return {};
      pollfd p[2] = {{fd_of(sock_), POLLIN, 0}, {fd_of(wake_read_), POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake byte stays in the pipe, so later calls return at once too.
      if (r < 0 || p[1].revents != 0 || closed_.load()) return {};
      // On Linux an accepted socket doesn't inherit the listener's flags, so non-blocking has to
      // be asked for again.
      UniqueFd conn(::accept4(fd_of(sock_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn.valid()) {
        // The client may have gone between poll and accept4; that is no error, so wait for the
        // next one.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return {nullptr, sys_text("accept", errno)};
      }
      auto uid = peer_uid(fd_of(conn));
      if (!uid) return {nullptr, uid.error()};
      if (*uid != ::getuid()) return {nullptr, "użytkownik o uid " + std::to_string(*uid)};
      return {std::make_unique<SocketPeer>(std::move(conn)), {}};
    }
  }

  // Meant for another thread while accept waits: the flag covers calls still to come, the byte
  // wakes the one in poll. The listener must outlive that call.
  void close() override {
    closed_.store(true);
    const char b = 1;
    while (::write(fd_of(wake_write_), &b, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  // Holding this descriptor is what keeps the claim. Declared first, it is destroyed last, after
  // the socket is closed.
  UniqueFd lock_;
  UniqueFd sock_;
  UniqueFd wake_read_, wake_write_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

// Creates the file if needed, and nothing here deletes it: were it removed while held, a second
// instance could lock a new file of the same name.
std::expected<UniqueFd, std::string> open_lock(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(sys_text(path.c_str(), errno));
  return fd;
}

// Whether an instance holds the lock now (tried without waiting, let go at once).
bool lock_held(const std::string& path) {
  auto fd = open_lock(path);
  if (!fd) return false;
  // A flock belongs to the opened file, not the process, so this separate open is refused even
  // when the holder is in the same process.
  if (::flock(fd_of(*fd), LOCK_EX | LOCK_NB) == 0) return false;  // closing lets it go
  return errno == EWOULDBLOCK;
}

}  // namespace

// The error's flag is true only when another holder has the lock; other failures give false with a
// text. The lock comes first, since only its holder may remove and replace the socket file.
std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance() {
  auto paths = channel_paths();
  if (!paths) return std::unexpected(ClaimError{false, paths.error()});
  // The lock says who the instance is; the kernel lets go of it however the holder ends,
  // so a crashed instance leaves only a socket file, which is replaced below.
  auto lock = open_lock(paths->lock);
  if (!lock) return std::unexpected(ClaimError{false, lock.error()});
  if (::flock(fd_of(*lock), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(ClaimError{true, "instance running"});
    return std::unexpected(ClaimError{false, sys_text("flock", errno)});
  }
  // bind refuses a path that exists, even one with no listener behind it. A missing file is the
  // normal case after a clean exit.
  if (::unlink(paths->socket.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(ClaimError{false, sys_text(paths->socket.c_str(), errno)});
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return std::unexpected(ClaimError{false, sys_text("socket", errno)});
  const sockaddr_un addr = address_of(paths->socket);
  // No moment in which the socket is open to others: it is made 0600 from the start.
  const mode_t old_mask = ::umask(0177);
  // The mask turns 0777 into 0600. It applies to the whole process, so it is put back straight
  // after the bind.
  const int bound = ::bind(fd_of(sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return std::unexpected(ClaimError{false, sys_text("bind", bind_err)});
  if (::chmod(paths->socket.c_str(), 0600) != 0 || ::listen(fd_of(sock), 8) != 0) {
    // Saved before the unlink, which may change errno.
    const int err = errno;
    ::unlink(paths->socket.c_str());
    return std::unexpected(ClaimError{false, sys_text("listen", err)});
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int err = errno;
    ::unlink(paths->socket.c_str());
    return std::unexpected(ClaimError{false, sys_text("pipe", err)});
  }
  return std::make_unique<SocketListener>(std::move(*lock), std::move(sock), UniqueFd(wake[0]),
                                          UniqueFd(wake[1]), paths->socket);
}

// The error's flag is true only when no instance holds the lock, so a caller can tell "none
// running" from "could not reach it".
std::expected<std::unique_ptr<ChannelPeer>, ConnectError> connect_instance(
    std::chrono::milliseconds limit) {
  auto paths = channel_paths();
  if (!paths) return std::unexpected(ConnectError{false, paths.error()});
  const auto deadline = Clock::now() + limit;
  const sockaddr_un addr = address_of(paths->socket);
  for (;;) {
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) return std::unexpected(ConnectError{false, sys_text("socket", errno)});
    int r = ::connect(fd_of(sock), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r != 0 && errno == EAGAIN) {
      // A full backlog: the instance is busy with others; wait for room.
      auto ready = wait_for(fd_of(sock), POLLOUT, deadline);
      r = ready && *ready ? 0 : -1;
      errno = EAGAIN;
    }
    if (r == 0) {
      // The client checks too, so nothing is written to a socket that another user set up at this
      // path.
      auto uid = peer_uid(fd_of(sock));
      if (!uid) return std::unexpected(ConnectError{false, uid.error()});
      if (*uid != ::getuid())
        return std::unexpected(ConnectError{
            false, "gniazdo należy do innego użytkownika (uid " + std::to_string(*uid) + ")"});
      return std::make_unique<SocketPeer>(std::move(sock));
    }
    const int err = errno;
    // ENOENT means that there is no socket file yet, ECONNREFUSED that the file has no listener.
    // Both can pass while an instance starts; errors outside this list end the attempt.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN)
      return std::unexpected(ConnectError{false, sys_text("connect", err)});
    // Nobody listens: either no instance runs (its lock is free), or one is starting and
    // has the lock but not yet its socket.
    if (!lock_held(paths->lock)) return std::unexpected(ConnectError{true, "no instance"});
    // Tested only after an attempt, so even a limit of zero tries once. With 200 ms and pauses of
    // 50 ms there are about five tries.
    if (Clock::now() >= deadline)
      return std::unexpected(ConnectError{false, sys_text("connect", err)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ekr::platform
