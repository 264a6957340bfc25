/*
 * Swaps an environment variable for one scope; nested scopes on the same name must end in reverse
 * order.
 */
#include <stdlib.h>

#include "platform/session.hpp"
#include "support/test_env.hpp"

namespace ekr::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value)
    : name_(name), old_(platform::env(name)) {
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // Nothing saved means unset, not empty.
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace ekr::test
