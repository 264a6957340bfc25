#pragma once
// What tests on every OS set up around themselves: private folders and environment variables.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ekr::test {

// The whole file as bytes; "" when it cannot be read.
std::string read_text(const std::filesystem::path& p);

// A fresh folder under the system's temporary folder, removed with everything in it at the
// end of the test. The name starts with `prefix` (spaces and non-ASCII letters included, for
// tests of quoting) and ends in a random part, so parallel runs never share one.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ekr-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8, as the program's own functions take it.
  [[nodiscard]] std::string str() const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable (UTF-8) of this process and the children it starts, and puts
// back what was there before (or unsets it) at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace ekr::test
