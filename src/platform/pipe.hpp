#pragma once
// The server end of a pipe another program reads (FFmpeg reads sound and raw frames this
// way): we create it, wait for the reader and only write.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ekr::platform {

enum class ConnectResult { Connected, Stopped, Failed };

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  [[nodiscard]] virtual const std::string& name() const = 0;
  // Waits for a reader, checking the stop flag at least every 50 ms. On Failed, error_text()
  // tells why.
  [[nodiscard]] virtual ConnectResult wait_for_client(const std::atomic<bool>& stop) = 0;
  // Writes everything; a write blocked by a slow reader checks the stop flag every 50 ms and
  // is abandoned when it is set. Error text on failure (including "aborted" by the flag).
  [[nodiscard]] virtual std::expected<void, std::string> write(std::span<const uint8_t> bytes,
                                                               const std::atomic<bool>& stop) = 0;
  // As write, but the pipe may refer to `bytes` themselves rather than a copy until the
  // reader has read them (Linux: vmsplice): the caller leaves them unchanged until
  // wait_until_read() returns. Where the system has no such way, a plain write.
  [[nodiscard]] virtual std::expected<void, std::string> lend(std::span<const uint8_t> bytes,
                                                              const std::atomic<bool>& stop) {
    return write(bytes, stop);
  }
  // Waits until the reader has read all that was lent; an error when it left or the stop
  // flag was set first.
  [[nodiscard]] virtual std::expected<void, std::string> wait_until_read(
      const std::atomic<bool>& /*stop*/) {
    return {};
  }
  // Ends this reader's connection; lent bytes it had not read are let go.
  virtual void disconnect() = 0;
  [[nodiscard]] virtual const std::string& error_text() const = 0;
};
// Creates the pipe under the name the core chose: a named pipe ("\\.\pipe\...") on
// Windows, a FIFO at that path (in a folder only this user can use) on POSIX. The system's
// reason on failure, naming the call that failed.
[[nodiscard]] std::expected<std::unique_ptr<PipeServer>, std::string> create_pipe(
    const std::string& name);

// What a failed create_pipe is called in the user's text, in this system's terms; the log
// adds the system's reason.
[[nodiscard]] std::string_view pipe_create_failure();

// What a failed wait for the reader (PipeServer::wait_for_client) is called in the log, in
// this system's terms; the log adds the system's reason.
[[nodiscard]] std::string_view pipe_connect_failure();

}  // namespace ekr::platform
