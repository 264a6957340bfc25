#include "shell/gtk/window_ops.hpp"

#include <algorithm>

namespace ekr::shell {

void GtkWindowOperations::set_min_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = width;
  geometry.min_height = height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

void GtkWindowOperations::set_size(int width, int height) {
  gtk_window_resize(window_, width, height);
  requested_width_ = width;
  requested_height_ = height;
}

// Centred in the work area of the window's monitor, using the size last asked for.
void GtkWindowOperations::center() {
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkWindow* gdk_win = gtk_widget_get_window(widget);
  GdkMonitor* monitor = gdk_win ? gdk_display_get_monitor_at_window(display, gdk_win)
                                : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int w = requested_width_, h = requested_height_;
  if (w <= 0 || h <= 0) gtk_window_get_size(window_, &w, &h);
  // The window manager's frame counts too, or the title bar may end up off screen.
  if (gdk_win) {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_win, &frame);
    int cw = 0, ch = 0;
    gtk_window_get_size(window_, &cw, &ch);
    if (frame.width >= cw && frame.height >= ch) {
      w += frame.width - cw;
      h += frame.height - ch;
    }
  }
  gtk_window_move(window_, area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
}

}  // namespace ekr::shell
