// The process environment block, which children inherit and platform::env reads (not the C
// runtime's copy behind getenv).
#include <windows.h>

#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"
#include "support/test_env.hpp"

namespace ekr::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value)
    : name_(name), old_(platform::env(name)) {
  ::SetEnvironmentVariableW(platform::win::widen(name_).c_str(),
                            platform::win::widen(value).c_str());
}

ScopedEnv::~ScopedEnv() {
  ::SetEnvironmentVariableW(platform::win::widen(name_).c_str(),
                            old_ ? platform::win::widen(*old_).c_str() : nullptr);
}

}  // namespace ekr::test
