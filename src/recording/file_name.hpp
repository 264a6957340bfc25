#pragma once
// Recording file names from the user's pattern: placeholders filled in, the result made
// safe on every OS the file may be copied to, and kept inside the output folder.
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace ekr {

inline constexpr std::string_view kDefaultFilePattern = "ekranolog_{date}_{time}";
// No folder or file name longer than this (in UTF-8 bytes): 255 is the limit of the
// common file systems, and "_2", "_mon2" and ".webm" still have to fit.
inline constexpr std::size_t kMaxNameBytes = 200;
// The sub-folders and the name together, so that the whole path stays usable on Windows.
inline constexpr std::size_t kMaxRelativeBytes = 240;

// What the placeholders stand for in one recording.
struct NameValues {
  std::tm time{};       // {date} YYYY-MM-DD, {time} HH-MM-SS (local time)
  std::string codec;    // {codec}
  unsigned fps = 0;     // {fps}
  std::string source;   // {source}
  std::string monitor;  // {monitor}
};

// Where in the output folder a recording goes: the sub-folders (outermost first) and the
// file's stem, every part cleaned. Never empty, never absolute, never "." or "..".
struct RelativeName {
  std::vector<std::string> folders;
  std::string stem;
};

// One folder or file name made safe: the characters Windows refuses and control
// characters become "_", trailing dots and blanks go, a reserved device name (CON, NUL,
// COM1, …) gets a "_" in front, and it is cut to kMaxNameBytes. May come out empty.
std::string clean_name_part(std::string_view part);

// Fills the pattern in and cleans the result; "/" in the pattern makes sub-folders, "/" in
// a value does not. An empty pattern, or one that cleans down to nothing, is the default.
RelativeName expand_file_pattern(std::string_view pattern, const NameValues& values);

}  // namespace ekr
