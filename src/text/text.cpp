/*
 * Checks and repairs UTF-8, splits and trims text, and converts paths. is_valid_utf8 and
 * decode_lossy walk the bytes with the same next_sequence, so they agree on what is valid: text
 * that passes the check comes out of decode_lossy unchanged.
 */
#include "text/text.hpp"

#include <cstdint>
#include <utility>

namespace ekr::text {
namespace {

// Decodes one sequence at i following the "maximal subpart" practice: returns the number
// of bytes it spans and whether they form a valid character. An invalid prefix that could
// have started a character counts as one unit (one U+FFFD).
std::pair<std::size_t, bool> next_sequence(std::string_view s, std::size_t i) {
  // Plain char may be signed, and a byte such as 0xC3 would then compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 are left out because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // These limits refuse overlong forms (E0 below A0, F0 below 90), surrogates (ED above 9F) and
    // values past U+10FFFF (F4 above 8F).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  // k counts the bytes accepted so far, and the offending byte is not among them: E2 82 41 gives
  // {2, false}, so "A" is read next. The count is at least 1, which keeps the callers' loops
  // moving.
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const uint8_t x = b(i + k);
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return {k, false};
  }
  return {k, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [n, ok] = next_sequence(bytes, i);
    if (!ok) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [n, ok] = next_sequence(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A last line without "\n" is taken as it stands, even with a "\r" at its end.
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The end > start test keeps an empty first line from reading before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string last_lines(std::string_view text, std::size_t n) {
  const auto lines = split_lines(text);
  std::string out;
  // Comparing first keeps the unsigned subtraction from wrapping: 10 lines with n = 3 start at 7,
  // 2 lines with n = 5 at 0.
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::filesystem::path utf8_path(std::string_view s) {
  // The size is passed along because a string_view need not end in a zero byte.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string path_utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace ekr::text
