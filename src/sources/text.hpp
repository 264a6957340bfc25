#pragma once
// How text printed by child processes and FFmpeg logs is read.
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
// Last three lines of a log's text; a bare "\r" ends a line there too.
std::string log_lines_tail(std::string text);
// log_lines_tail of a log file; "" when it cannot be read or is not valid UTF-8.
std::string log_tail(const std::string& path);
std::string trim(std::string_view s);

}  // namespace ekr::text
