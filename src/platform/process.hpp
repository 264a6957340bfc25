#pragma once
// Child processes: one launcher per OS, argv in, no shell in between.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ekr::platform {

// A program and its argument vector, started without a console window.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

// Everything a finished child printed, as raw bytes.
struct CapturedOutput {
  int32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct StartError {
  bool not_found = false;  // the executable does not exist
  std::string message;     // the system's text for the failure
};

// Move-only owner of an open file descriptor (or HANDLE on Windows).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(intptr_t fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  [[nodiscard]] intptr_t get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ != -1; }
  intptr_t release() {
    intptr_t f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(intptr_t fd = -1);

 private:
  intptr_t fd_ = -1;
};

// A running child with the write end of its standard input. Move-only; the
// destructor kills and reaps a child that is still running so nothing is left behind.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { reap_if_needed(); }

  [[nodiscard]] bool valid() const { return pid_ > 0; }
  [[nodiscard]] int64_t pid() const { return pid_; }
  // Non-blocking: nullopt while running, the exit code once ended.
  [[nodiscard]] std::expected<std::optional<int32_t>, std::string> try_wait();
  // Blocks until the child has ended; returns its exit code.
  int32_t wait();
  void terminate();
  // Takes the standard-input end out of the child (empty if already taken).
  UniqueFd take_stdin() { return std::move(stdin_); }

  // Platform-private construction. `process` is the OS's own handle to the child where it
  // has one (Windows); the child owns it, so it lives and dies with this object.
  Child(int64_t pid, UniqueFd stdin_fd, UniqueFd process = {})
      : pid_(pid), stdin_(std::move(stdin_fd)), process_(std::move(process)) {}

 private:
  void reap_if_needed();
  int64_t pid_ = -1;
  std::optional<int32_t> exit_code_;
  UniqueFd stdin_;
  UniqueFd process_;
};

// What the system adds to a program's name to make its file name ("" or ".exe").
const char* executable_suffix();

// The file a bare program name starts, found the way the launchers below find it (PATH on
// Linux; the program's own folder, the system folders and PATH on Windows, never the
// current folder); a name with a folder in it is returned unchanged. nullopt when none is
// found.
std::optional<std::string> find_program(const std::string& program);

// Prepares a child that gets no console window (no-op beyond copying on Linux).
Command hidden_command(std::string program);

// Runs to the end with standard input on the null device. Each of standard output and
// standard error is captured (drained concurrently) or sent to the null device.
[[nodiscard]] std::expected<CapturedOutput, StartError> run_to_completion(const Command& cmd,
                                                                          bool capture_stdout,
                                                                          bool capture_stderr);

// Starts a recorder: standard input a pipe whose write end the parent keeps, standard
// output the null device, standard error the given file.
[[nodiscard]] std::expected<Child, StartError> spawn_with_stdin_pipe(const Command& cmd,
                                                                     const UniqueFd& stderr_file);

// Creates or truncates a file for writing (a child's log).
[[nodiscard]] std::expected<UniqueFd, std::string> create_truncated(const std::string& path);

// Writes all bytes, retrying interrupted writes. Returns false on any error.
bool write_all(const UniqueFd& fd, std::string_view bytes);

// Replaces this process with the program at path, passing argv (argv[0] included) and the
// environment on. Returns only when that fails, with the system's reason. POSIX builds only:
// there the desktop window is a program of its own.
[[nodiscard]] std::string replace_process(const std::string& path, char** argv);

}  // namespace ekr::platform
