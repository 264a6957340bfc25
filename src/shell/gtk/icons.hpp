#pragma once
// The application icon, compiled in from icons/ekranolog-<size>.png.
#include <span>
#include <string_view>

namespace ekr::shell {

struct IconPng {
  int size;
  std::string_view bytes;
};
// Every size, smallest first.
std::span<const IconPng> app_icon_pngs();

}  // namespace ekr::shell
