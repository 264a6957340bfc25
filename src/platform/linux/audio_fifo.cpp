// The audio pipe on Linux: a FIFO in the user's private runtime folder. FFmpeg opens it
// by path as an ordinary input file; we are the only writer.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/audio.hpp"

namespace ekr::platform {

namespace {

using namespace std::chrono_literals;

std::string errno_text(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err) + " (" + std::to_string(err) + ")";
}

class FifoServer final : public AudioPipeServer {
 public:
  explicit FifoServer(std::string path) : path_(std::move(path)) {}
  FifoServer(const FifoServer&) = delete;
  FifoServer& operator=(const FifoServer&) = delete;
  ~FifoServer() override {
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
      std::this_thread::sleep_for(20ms);
    }
    return ConnectResult::Stopped;
  }

  std::expected<void, std::string> write(std::span<const uint8_t> bytes,
                                         const std::atomic<bool>& stop) override {
    if (fd_ < 0) return std::unexpected(std::string("pipe not connected"));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return std::unexpected(errno_text("write", errno));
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

  void disconnect() override {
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

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  std::string error_;
  int fd_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<AudioPipeServer>, std::string> create_audio_pipe(
    const std::string& name) {
  auto server = std::make_unique<FifoServer>(name);
  if (auto made = server->make_node(); !made) return std::unexpected(made.error());
  return server;
}

}  // namespace ekr::platform
