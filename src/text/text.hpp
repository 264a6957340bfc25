#pragma once
// How text printed by child processes is read: UTF-8 checked, lines split, blanks trimmed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ekr::text {

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Lines end at "\n"; a "\r" right before it is dropped; a final "\n" adds no empty line.
std::vector<std::string> split_lines(std::string_view text);
// The last n lines joined with "\n".
std::string last_lines(std::string_view text, std::size_t n);
std::string trim(std::string_view s);

// Our paths are UTF-8. A std::filesystem::path made from (or turned back into) a plain
// std::string uses the ANSI code page on Windows and breaks on a folder name outside it.
std::filesystem::path utf8_path(std::string_view s);
std::string path_utf8(const std::filesystem::path& p);

}  // namespace ekr::text
