#pragma once
// The page's window operations on the Win32 window, in logical pixels (scaled by the window's
// DPI), for the client area: the page's own size.
#include <windows.h>

#include "shell/page_protocol.hpp"

namespace ekr::shell::win {

class Win32WindowOperations final : public WindowOperations {
 public:
  Win32WindowOperations(HWND window, int min_width, int min_height)
      : window_(window), min_width_(min_width), min_height_(min_height) {}

  void set_min_size(int width, int height) override;
  void set_size(int width, int height) override;
  void center() override;

  // For WM_GETMINMAXINFO: the smallest outer size of the window at its current DPI.
  [[nodiscard]] POINT min_track_size() const;
  // The outer size of a client area of width x height logical pixels.
  [[nodiscard]] SIZE outer_size(int width, int height) const;

 private:
  HWND window_;
  int min_width_, min_height_;
};

}  // namespace ekr::shell::win
