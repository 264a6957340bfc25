#include "recording/file_name.hpp"

#include <fmt/format.h>

#include <array>

#include "text/text.hpp"

namespace ekr {
namespace {

bool refused_char(unsigned char c) {
  return c < 0x20 || c == 0x7f ||
         std::string_view("<>:\"\\|?*/").find(static_cast<char>(c)) != std::string_view::npos;
}

void trim_trailing_dots_and_blanks(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// Cuts at a character boundary, never inside a UTF-8 sequence.
void cut_to(std::string& s, std::size_t max) {
  if (s.size() <= max) return;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Windows opens a device instead of a file for these, whatever the extension.
bool reserved_on_windows(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (base == r) return true;
  if (base.size() >= 4 && (base.starts_with("COM") || base.starts_with("LPT"))) {
    const std::string_view digit = std::string_view(base).substr(3);
    // COM0–COM9, and the superscript ¹ ² ³ that Windows also counts as digits.
    if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
    for (const char* sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"})
      if (digit == sup) return true;
  }
  return false;
}

std::string placeholder_value(std::string_view name, const NameValues& v) {
  const std::tm& t = v.time;
  if (name == "date")
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  if (name == "time") return fmt::format("{:02}-{:02}-{:02}", t.tm_hour, t.tm_min, t.tm_sec);
  if (name == "codec") return v.codec;
  if (name == "fps") return std::to_string(v.fps);
  if (name == "source") return v.source;
  if (name == "monitor") return v.monitor;
  return {};
}

bool known_placeholder(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames{"date", "time",   "codec",
                                                          "fps",  "source", "monitor"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

std::string fill_in(std::string_view pattern, const NameValues& values) {
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      const auto close = pattern.find('}', i + 1);
      if (close != std::string_view::npos &&
          known_placeholder(pattern.substr(i + 1, close - i - 1))) {
        std::string value = placeholder_value(pattern.substr(i + 1, close - i - 1), values);
        // A value is one name: a "/" in a monitor's name makes no folder.
        for (char& c : value)
          if (c == '/') c = '_';
        out += value;
        i = close + 1;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace

std::string clean_name_part(std::string_view part) {
  const std::string text = text::decode_lossy(part);
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 control characters (U+0080–U+009F) are control characters too.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      s += '_';
      ++i;
      continue;
    }
    s += refused_char(c) ? '_' : static_cast<char>(c);
  }
  trim_trailing_dots_and_blanks(s);
  cut_to(s, kMaxNameBytes);
  trim_trailing_dots_and_blanks(s);
  if (!s.empty() && reserved_on_windows(s)) s = std::string("_").append(s);
  return s;
}

RelativeName expand_file_pattern(std::string_view pattern, const NameValues& values) {
  const std::string filled = fill_in(pattern, values);
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const auto slash = filled.find('/', from);
    std::string part = clean_name_part(std::string_view(filled).substr(
        from, slash == std::string::npos ? std::string::npos : slash - from));
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (parts.empty()) {
    // Nothing usable is left (empty, only separators, only dots): the default name.
    if (pattern == kDefaultFilePattern) return {{}, "ekranolog"};
    return expand_file_pattern(kDefaultFilePattern, values);
  }
  RelativeName name;
  name.stem = std::move(parts.back());
  parts.pop_back();
  // The file's own name counts first; folders that would not fit after it are left out,
  // the innermost first.
  std::size_t total = name.stem.size();
  for (auto& f : parts) {
    if (total + f.size() + 1 > kMaxRelativeBytes) break;
    total += f.size() + 1;
    name.folders.push_back(std::move(f));
  }
  return name;
}

}  // namespace ekr
