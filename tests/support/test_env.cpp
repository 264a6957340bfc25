/*
 * Reads whole files and gives each TempDir a folder that its constructor creates and its
 * destructor deletes.
 */
#include "support/test_env.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace ekr::test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// Goes through char8_t so that the bytes are read as UTF-8; a path built from plain char would use
// the code page on Windows.
fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / utf8_path(std::string(prefix) + std::to_string(random()));
    // create_directory answers false when the name is taken: then another name is tried.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::str() const {
  const std::u8string s = path_.u8string();
  return {s.begin(), s.end()};
}

}  // namespace ekr::test
