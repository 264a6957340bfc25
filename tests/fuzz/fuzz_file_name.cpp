// Any pattern (and any monitor name) must give a name inside the output folder: parts that
// are not empty, hold no separator or character Windows refuses, do not end in a dot or
// blank, are valid UTF-8 and stay within the length caps.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "recording/file_name.hpp"
#include "text/text.hpp"

namespace {
bool clean(const std::string& part) {
  // One byte over the cap: the "_" before a reserved device name.
  if (part.empty() || part.size() > ekr::kMaxNameBytes + 1 || !ekr::text::is_valid_utf8(part))
    return false;
  if (part.back() == '.' || part.back() == ' ' || part == "..") return false;
  for (unsigned char c : part)
    if (c < 0x20 || c == 0x7f ||
        std::string_view("<>:\"\\|?*/").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ekr::NameValues v;
  v.codec = "h264";
  v.fps = 30;
  v.source = "screen";
  v.monitor = std::string(reinterpret_cast<const char*>(data), size / 4);  // a name from the system
  const auto n =
      ekr::expand_file_pattern(std::string_view(reinterpret_cast<const char*>(data), size), v);
  std::size_t total = n.stem.size();
  if (!clean(n.stem)) __builtin_trap();
  for (const auto& f : n.folders) {
    if (!clean(f)) __builtin_trap();
    total += f.size() + 1;
  }
  if (total > ekr::kMaxRelativeBytes && !n.folders.empty()) __builtin_trap();
  return 0;
}
