#pragma once
// The page's window operations on a GTK window.
#include <gtk/gtk.h>

#include "shell/page_protocol.hpp"

namespace ekr::shell {

class GtkWindowOperations final : public WindowOperations {
 public:
  GtkWindowOperations(GtkWindow* window, int width, int height)
      : window_(window), requested_width_(width), requested_height_(height) {}

  void set_min_size(int width, int height) override;
  void set_size(int width, int height) override;
  void center() override;

 private:
  GtkWindow* window_;  // owned by the desktop, which outlives this
  // The size last asked for: a resize just requested is not reported back by the window
  // manager yet.
  int requested_width_, requested_height_;
};

}  // namespace ekr::shell
