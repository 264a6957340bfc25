// A pipe on Linux: a FIFO in the user's private runtime folder. FFmpeg opens it by path as
// an ordinary input file; we are the only writer.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/pipe.hpp"

namespace ekr::platform {

namespace {

using namespace std::chrono_literals;

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (" + std::to_string(err) + ")";
}

class FifoServer final : public PipeServer {
 public:
  explicit FifoServer(std::string path) : path_(std::move(path)) {}
  FifoServer(const FifoServer&) = delete;
  FifoServer& operator=(const FifoServer&) = delete;
  ~FifoServer() override {
    let_go_lent();
    close_fd();
    ::unlink(path_.c_str());
  }

  // Creates the FIFO node; a leftover node of the same name (an earlier run that had our
  // process id) is replaced.
  std::expected<void, std::string> make_node() {
    if (::mkfifo(path_.c_str(), 0600) == 0) return {};
    if (errno == EEXIST) {
      ::unlink(path_.c_str());
      if (::mkfifo(path_.c_str(), 0600) == 0) return {};
    }
    return std::unexpected(errno_text("mkfifo", errno));
  }

  const std::string& name() const override { return path_; }
  const std::string& error_text() const override { return error_; }

  ConnectResult wait_for_client(const std::atomic<bool>& stop) override {
    close_fd();
    // Opening the write end without blocking fails with ENXIO until a reader has the FIFO
    // open, which is how we learn that FFmpeg arrived.
    while (!stop.load()) {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        fd_ = fd;
        return ConnectResult::Connected;
      }
      if (errno == EINTR) continue;
      if (errno != ENXIO) {
        error_ = errno_text("open", errno);
        return ConnectResult::Failed;
      }
      // FFmpeg waits for this input's first bytes before it grabs its next frame, so it
      // is looked for often; only while FFmpeg starts.
      std::this_thread::sleep_for(2ms);
    }
    return ConnectResult::Stopped;
  }

  std::expected<void, std::string> write(std::span<const uint8_t> bytes,
                                         const std::atomic<bool>& stop) override {
    return put(bytes, stop, false);
  }

  std::expected<void, std::string> lend(std::span<const uint8_t> bytes,
                                        const std::atomic<bool>& stop) override {
    if (fd_ >= 0 && !lent_) {
      // A bigger pipe takes a large frame in fewer turns between us and the reader; the
      // system's limit for users is 1 MiB by default, and a smaller pipe still works.
      (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
      lent_ = true;
    }
    return put(bytes, stop, true);
  }

  std::expected<void, std::string> wait_until_read(const std::atomic<bool>& stop) override {
    // Nothing tells a writer that its pipe became empty; a short look every millisecond,
    // only while the reader finishes its frame.
    while (lent_ && fd_ >= 0 && unread() > 0) {
      if (stop.load()) return std::unexpected(std::string("operacja przerwana"));
      pollfd p{fd_, 0, 0};
      const int r = ::poll(&p, 1, 1);
      if (r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0)
        return std::unexpected(std::string("czytający zamknął potok"));
      if (r < 0 && errno != EINTR) return std::unexpected(errno_text("poll", errno));
    }
    return {};
  }

  void disconnect() override {
    let_go_lent();
    replace_node();
  }

 private:
  void let_go_lent() {
    if (lent_ && fd_ >= 0 && unread() > 0) {
      // Our memory may still be behind what the pipe holds, and a reader that is still
      // there (FFmpeg finishing) could read it after it has changed. We read it out
      // ourselves: the reader loses the end of a frame it would not finish anyway.
      const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (r >= 0) {
        char sink[1 << 16];
        while (::read(r, sink, sizeof sink) > 0) {
        }
        ::close(r);
      }
    }
  }

  std::size_t unread() const {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  std::expected<void, std::string> put(std::span<const uint8_t> bytes,
                                       const std::atomic<bool>& stop, bool by_reference) {
    if (fd_ < 0) return std::unexpected(std::string("pipe not connected"));
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n;
      if (by_reference) {
        iovec v{const_cast<uint8_t*>(bytes.data() + done), bytes.size() - done};
        n = ::vmsplice(fd_, &v, 1, SPLICE_F_NONBLOCK);
      } else {
        n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      }
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN)
        return std::unexpected(errno_text(by_reference ? "vmsplice" : "write", errno));
      // The reader is behind: wait for room, looking at the stop flag between waits.
      for (;;) {
        if (stop.load()) return std::unexpected(std::string("operacja przerwana"));
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, 50);
        if (r > 0) break;  // room, or an error that the next write reports
        if (r < 0 && errno != EINTR) return std::unexpected(errno_text("poll", errno));
      }
    }
    return {};
  }

  void replace_node() {
    // A FIFO cannot drop its reader the way a named pipe can. Replacing the node makes
    // sure that a reader still holding the old one sees the end of its input and that only
    // a fresh open by name counts as the next client. The new node takes the name in one
    // step (rename) while our write end still holds the old one open, so a reader opening
    // the name meanwhile either gets the new node or the old one with a writer present
    // (and then its end of input) — never a missing name or an old node without a writer.
    const std::string fresh = path_ + ".new";
    ::unlink(fresh.c_str());
    if (::mkfifo(fresh.c_str(), 0600) != 0) {
      error_ = errno_text("mkfifo", errno);
    } else if (::rename(fresh.c_str(), path_.c_str()) != 0) {
      error_ = errno_text("rename", errno);
      ::unlink(fresh.c_str());
    }
    close_fd();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lent_ = false;
  }

  std::string path_;
  std::string error_;
  int fd_ = -1;
  bool lent_ = false;  // this connection has had bytes lent
};

}  // namespace

std::expected<std::unique_ptr<PipeServer>, std::string> create_pipe(const std::string& name) {
  auto server = std::make_unique<FifoServer>(name);
  if (auto made = server->make_node(); !made) return std::unexpected(made.error());
  return server;
}

std::string_view pipe_create_failure() { return "nie można utworzyć kolejki FIFO"; }

std::string_view pipe_connect_failure() { return "nie można otworzyć kolejki FIFO"; }

}  // namespace ekr::platform
