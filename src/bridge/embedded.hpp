#pragma once
#include <span>
#include <string_view>

namespace ekr::embedded {

struct File {
  std::string_view path;
  std::string_view bytes;
};
std::span<const File> files();
// The file for a request path; unknown paths get index.html.
const File& lookup(std::string_view path);
std::string_view content_type(std::string_view path);

}  // namespace ekr::embedded
