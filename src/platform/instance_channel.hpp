#pragma once
// This user's channel to the running desktop program: a Unix socket in the private runtime
// folder on Linux, a named pipe on Windows. Only connections of the same user are served,
// and a client only talks to a server of its own user.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ekr::platform {

// One connection, either end.
class ChannelPeer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ChannelPeer() = default;
  // The bytes up to the next '\n' (without it). Fails on a longer line, an early end of the
  // connection or when the time limit passes first.
  [[nodiscard]] std::expected<std::string, std::string> read_line(std::size_t max_bytes,
                                                                  std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        if (nl > max_bytes) break;
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (buffer_.size() > max_bytes) break;
      char chunk[4096];
      auto n = read_some(chunk, sizeof chunk, deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected("połączenie zamknięte przed końcem wiersza");
      buffer_.append(chunk, *n);
    }
    return std::unexpected("wiersz jest za długi");
  }
  [[nodiscard]] virtual std::expected<void, std::string> write_all(
      std::string_view bytes, std::chrono::milliseconds limit) = 0;

 protected:
  // What has arrived, at most `size` bytes, once some has; 0 when the other end closed.
  // Fails when the deadline passes first.
  [[nodiscard]] virtual std::expected<std::size_t, std::string> read_some(
      char* data, std::size_t size, Clock::time_point deadline) = 0;

 private:
  std::string buffer_;  // read past the last line handed out
};

struct Accepted {
  std::unique_ptr<ChannelPeer> peer;  // null: refused (see refused) or the listener closed
  std::string refused;                // why a connection was closed unanswered, for the log
};

// The listening end, held by the running instance for its whole life.
class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Waits for the next connection. Returns no peer and no refusal once close() was called.
  virtual Accepted accept() = 0;
  // Wakes a waiting accept() for good; callable from any thread.
  virtual void close() = 0;
};

struct ClaimError {
  bool taken = false;  // another instance of this user holds the channel
  std::string text;
};
// Makes this process the user's one instance. Leftovers of an instance that crashed (a
// socket file nobody listens on) do not count as taken.
[[nodiscard]] std::expected<std::unique_ptr<InstanceListener>, ClaimError> claim_instance();

struct ConnectError {
  bool no_instance = false;  // no instance of this user runs
  std::string text;
};
// Connects to the running instance; an instance that is still starting is waited for up to
// `limit`.
[[nodiscard]] std::expected<std::unique_ptr<ChannelPeer>, ConnectError> connect_instance(
    std::chrono::milliseconds limit);

}  // namespace ekr::platform
