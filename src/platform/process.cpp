// The half of the child-process types that needs no system call: ownership moves and the
// clean-up order. The system calls behind reset, try_wait, wait and terminate are per OS.
#include "platform/process.hpp"

#include <utility>

namespace ekr::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      process_(std::move(o.process_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reap_if_needed();
    pid_ = std::exchange(o.pid_, -1);
    exit_code_ = o.exit_code_;
    stdin_ = std::move(o.stdin_);
    process_ = std::move(o.process_);
  }
  return *this;
}

// A child still running when its owner lets go is killed and reaped: nothing outlives us.
void Child::reap_if_needed() {
  if (pid_ > 0 && !exit_code_) {
    auto st = try_wait();
    if (!st || !*st) {
      terminate();
      wait();
    }
  }
  process_.reset();
  pid_ = -1;
}

Command hidden_command(std::string program) { return Command{std::move(program), {}}; }

}  // namespace ekr::platform
