/*
 * Matches paths exactly against files(), noting /index.html on the way as the fallback, and picks
 * the content type by suffix, HTML unless .js or .css.
 */
#include "bridge/embedded.hpp"

namespace ekr::embedded {

const File& lookup(std::string_view path) {
  const File* index = nullptr;
  for (const auto& f : files()) {
    if (f.path == path) return f;
    if (f.path == "/index.html") index = &f;
  }
  return *index;
}

std::string_view content_type(std::string_view path) {
  if (path.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (path.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/html; charset=utf-8";
}

}  // namespace ekr::embedded
