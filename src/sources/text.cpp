/*
 * Decodes, splits and trims text in memory, and reads the tail of a log file. valid_sequence is
 * the one judge of UTF-8: is_valid_utf8 stops at its first refusal, while decode_lossy writes a
 * replacement character and carries on. log_tail refuses a file with invalid bytes rather than
 * repairing it.
 */
#include "sources/text.hpp"

#include <cstdint>

#include "platform/system.hpp"

namespace ekr::text {
namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The smallest code point that needs this many bytes. Comparing against it rejects overlong
  // forms: C0 80 decodes to 0, below 0x80.
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1Fu;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0Fu;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid, and this check also keeps the loop
  // below inside the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  // Surrogates and values above U+10FFFF fit the bit pattern but are not characters.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid prefix one byte at a time, but swallow continuation
      // bytes of a truncated sequence so one broken character gives one replacement.
      ++i;
      // E2 82 41 therefore becomes one U+FFFD followed by "A": 82 is swallowed and 41 is decoded
      // on its own.
      while (i < bytes.size() && (static_cast<uint8_t>(bytes[i]) & 0xC0) == 0x80 &&
             valid_sequence(bytes, i) == 0)
        ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    // The end > start test keeps an empty line from looking at the character before it. "a\r\n\nb"
    // gives "a", "" and "b".
    if (end > start && text[end - 1] == '\r') --end;
    lines.emplace_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string last_lines(std::string_view text, std::size_t n) {
  const auto lines = split_lines(text);
  std::string out;
  // With fewer than n lines all are kept; the comparison also prevents the unsigned subtraction
  // from wrapping.
  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string log_tail(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return "";
  return last_lines(*bytes, 3);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // Cannot fail here, because b has already found a character that is not blank.
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace ekr::text
