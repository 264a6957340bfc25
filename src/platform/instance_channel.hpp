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
  virtual ~ChannelPeer() = default;
  // The bytes up to the next '\n' (without it). Fails on a longer line, an early end of the
  // connection or when the time limit passes first.
  [[nodiscard]] virtual std::expected<std::string, std::string> read_line(
      std::size_t max_bytes, std::chrono::milliseconds limit) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> write_all(
      std::string_view bytes, std::chrono::milliseconds limit) = 0;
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
