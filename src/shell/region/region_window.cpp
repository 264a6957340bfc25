// ekranolog-region: the region's two windows on Wayland.
//
// Drawing on a still picture, for desktops that let no program draw over the screens (no
// wlr-layer-shell: GNOME, KDE Plasma) or that lack slurp. The recorder takes one frame of the
// monitor the desktop shared and runs
//   ekranolog-region FRAME WIDTH HEIGHT X Y
//     FRAME   WIDTH × HEIGHT pixels, 4 bytes each in B, G, R, padding order, rows packed
//     X Y     the monitor's place in the compositor's logical coordinates
// A fullscreen window on that monitor shows the frame, dims what lies outside the rectangle
// being dragged and shows its size. Releasing the button or Enter accepts, Esc or the right
// button cancels. Prints "x y w h" in the frame's pixels and exits 0; exits 1 for a cancel,
// 2 on failure (the reason on standard error), as the selection tools it stands in for.
//
// The outline while a region records, on desktops with wlr-layer-shell:
//   ekranolog-region --outline X Y SCALE RX RY RW RH
//     X Y          the monitor's place in logical coordinates, SCALE its pixels per unit
//     RX RY RW RH  the region inside the monitor, in its pixels
// Four click-through bars on that monitor's overlay layer make a thin frame just outside the
// region, so the recording's crop never holds it. It runs until its standard input closes (the
// recorder ends it, or the recorder went away).
#include <gdk/gdkkeysyms.h>
#include <glib-unix.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kCancel = 1, kFailed = 2;

struct Selection {
  std::vector<unsigned char> pixels;
  int width = 0, height = 0;
  cairo_surface_t* frame = nullptr;
  GtkWidget* window = nullptr;
  bool dragging = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // in the frame's pixels
  int result = kCancel;
};

template <class T>
bool number(const char* text, T& out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return kFailed;
}

// Widget coordinates to the frame's pixels: the frame fills the window, whatever the
// monitor's scale or the size the desktop sent it at.
void to_frame(const Selection& s, GtkWidget* w, double wx, double wy, double& fx, double& fy) {
  const double aw = std::max(1, gtk_widget_get_allocated_width(w));
  const double ah = std::max(1, gtk_widget_get_allocated_height(w));
  fx = std::clamp(wx * s.width / aw, 0.0, static_cast<double>(s.width));
  fy = std::clamp(wy * s.height / ah, 0.0, static_cast<double>(s.height));
}

struct Box {
  int x, y, w, h;
};
Box box_of(const Selection& s) {
  const int left = static_cast<int>(std::lround(std::min(s.x0, s.x1)));
  const int top = static_cast<int>(std::lround(std::min(s.y0, s.y1)));
  const int right = static_cast<int>(std::lround(std::max(s.x0, s.x1)));
  const int bottom = static_cast<int>(std::lround(std::max(s.y0, s.y1)));
  return {left, top, right - left, bottom - top};
}

void finish(Selection& s, int result) {
  s.result = result;
  if (result == 0) {
    const Box b = box_of(s);
    std::printf("%d %d %d %d\n", b.x, b.y, b.w, b.h);
    std::fflush(stdout);
  }
  gtk_main_quit();
}

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  auto& s = *static_cast<Selection*>(data);
  const double aw = gtk_widget_get_allocated_width(w);
  const double ah = gtk_widget_get_allocated_height(w);
  cairo_save(cr);
  cairo_scale(cr, aw / s.width, ah / s.height);
  cairo_set_source_surface(cr, s.frame, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);

  const Box b = box_of(s);
  const double kx = aw / s.width, ky = ah / s.height;
  const double bx = b.x * kx, by = b.y * ky, bw = b.w * kx, bh = b.h * ky;
  // Everything but the rectangle dimmed.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_rectangle(cr, 0, 0, aw, ah);
  if (b.w > 0 && b.h > 0) cairo_rectangle(cr, bx, by, bw, bh);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.4);
  cairo_fill(cr);
  if (b.w <= 0 || b.h <= 0) return TRUE;

  // The outline just outside the rectangle, in the page's accent colour.
  cairo_set_source_rgba(cr, 0.2, 0.55, 1.0, 0.9);
  cairo_set_line_width(cr, 2);
  cairo_rectangle(cr, bx - 1, by - 1, bw + 2, bh + 2);
  cairo_stroke(cr);

  // The size in the monitor's pixels, below the rectangle (above it near the bottom edge).
  const std::string size = std::to_string(b.w) + " × " + std::to_string(b.h);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 14);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, size.c_str(), &ext);
  const double pad = 4;
  double tx = bx, ty = by + bh + 6;
  if (ty + ext.height + 2 * pad > ah) ty = std::max(0.0, by - ext.height - 2 * pad - 6);
  tx = std::min(tx, aw - ext.width - 2 * pad);
  cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
  cairo_rectangle(cr, tx, ty, ext.width + 2 * pad, ext.height + 2 * pad);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, tx + pad - ext.x_bearing, ty + pad - ext.y_bearing);
  cairo_show_text(cr, size.c_str());
  return TRUE;
}

gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<Selection*>(data);
  if (e->type != GDK_BUTTON_PRESS) return TRUE;
  if (e->button == GDK_BUTTON_SECONDARY) {
    finish(s, kCancel);
  } else if (e->button == GDK_BUTTON_PRIMARY) {
    s.dragging = true;
    to_frame(s, w, e->x, e->y, s.x0, s.y0);
    s.x1 = s.x0;
    s.y1 = s.y0;
    gtk_widget_queue_draw(w);
  }
  return TRUE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* e, gpointer data) {
  auto& s = *static_cast<Selection*>(data);
  if (!s.dragging) return TRUE;
  to_frame(s, w, e->x, e->y, s.x1, s.y1);
  gtk_widget_queue_draw(w);
  return TRUE;
}

gboolean on_release(GtkWidget* w, GdkEventButton* e, gpointer data) {
  auto& s = *static_cast<Selection*>(data);
  if (e->button != GDK_BUTTON_PRIMARY || !s.dragging) return TRUE;
  s.dragging = false;
  to_frame(s, w, e->x, e->y, s.x1, s.y1);
  const Box b = box_of(s);
  // A click without a drag selects nothing; the user may drag again.
  if (b.w > 0 && b.h > 0)
    finish(s, 0);
  else
    gtk_widget_queue_draw(w);
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer data) {
  auto& s = *static_cast<Selection*>(data);
  if (e->keyval == GDK_KEY_Escape) {
    finish(s, kCancel);
  } else if (e->keyval == GDK_KEY_Return || e->keyval == GDK_KEY_KP_Enter) {
    const Box b = box_of(s);
    if (b.w > 0 && b.h > 0) finish(s, 0);
  }
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  finish(*static_cast<Selection*>(data), kCancel);
  return TRUE;
}

// The monitor at the compositor's logical place (x, y): the one starting there, else the
// one holding that point.
GdkMonitor* monitor_at(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* holding = nullptr;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    if (g.x == x && g.y == y) return m;
    if (!holding && x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) holding = m;
  }
  return holding;
}

void on_realize(GtkWidget* w, gpointer) {
  GdkWindow* win = gtk_widget_get_window(w);
  GdkCursor* cross = gdk_cursor_new_from_name(gdk_window_get_display(win), "crosshair");
  if (cross) {
    gdk_window_set_cursor(win, cross);
    g_object_unref(cross);
  }
}

gboolean on_bar_draw(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgb(cr, 0.2, 0.55, 1.0);
  cairo_paint(cr);
  return TRUE;
}

void on_bar_realize(GtkWidget* w, gpointer) {
  // Clicks and the pointer go through to what lies below.
  cairo_region_t* none = cairo_region_create();
  gtk_widget_input_shape_combine_region(w, none);
  cairo_region_destroy(none);
}

// One side of the outline: an opaque bar of its own on the overlay layer at (x, y) of the
// monitor, in logical units.
GtkWidget* bar(GdkMonitor* monitor, int x, int y, int w, int h) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_layer_init_for_window(win);
  gtk_layer_set_namespace(win, "ekranolog-region-outline");
  gtk_layer_set_layer(win, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  gtk_layer_set_anchor(win, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_LEFT, x);
  gtk_layer_set_margin(win, GTK_LAYER_SHELL_EDGE_TOP, y);
  gtk_layer_set_exclusive_zone(win, -1);  // placed from the monitor's corner, panels or not
  gtk_layer_set_keyboard_mode(win, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  if (monitor) gtk_layer_set_monitor(win, monitor);
  gtk_widget_set_size_request(window, w, h);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(on_bar_draw), nullptr);
  g_signal_connect(window, "realize", G_CALLBACK(on_bar_realize), nullptr);
  gtk_widget_show_all(window);
  return window;
}

int outline(int argc, char** argv) {
  int mx = 0, my = 0;
  double scale = 0;
  int32_t rx = 0, ry = 0, rw = 0, rh = 0;
  char* end = nullptr;
  if (argc != 9) return fail("usage: ekranolog-region --outline X Y SCALE RX RY RW RH");
  scale = std::strtod(argv[4], &end);
  if (!number(argv[2], mx) || !number(argv[3], my) || *end || !(scale > 0) ||
      !number(argv[5], rx) || !number(argv[6], ry) || !number(argv[7], rw) ||
      !number(argv[8], rh) || rw <= 0 || rh <= 0)
    return fail("ekranolog-region: wrong place, scale or region");
  if (!gtk_init_check(&argc, &argv)) return fail("ekranolog-region: no display to draw on");
  if (!gtk_layer_is_supported())
    return fail("ekranolog-region: this desktop has no wlr-layer-shell");
  GdkMonitor* monitor = monitor_at(mx, my);
  int out_w = INT32_MAX / 2, out_h = INT32_MAX / 2;
  if (monitor) {
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    out_w = g.width;
    out_h = g.height;
  }
  // The region in logical units, rounded outwards; the outline two units wide and one unit
  // clear of it, so a fractional scale's rounding of the crop cannot reach it. Four bars
  // rather than one surface over the monitor: nothing is laid over the recorded picture.
  const int left = static_cast<int>(std::floor(rx / scale));
  const int top = static_cast<int>(std::floor(ry / scale));
  const int right = static_cast<int>(std::ceil((rx + rw) / scale));
  const int bottom = static_cast<int>(std::ceil((ry + rh) / scale));
  constexpr int kGap = 1, kWidth = 2;
  const int ol = left - kGap - kWidth, ot = top - kGap - kWidth;
  const int outer_w = right - left + 2 * (kGap + kWidth);
  const int inner_h = bottom - top + 2 * kGap;
  const Box sides[] = {{ol, ot, outer_w, kWidth},
                       {ol, bottom + kGap, outer_w, kWidth},
                       {ol, top - kGap, kWidth, inner_h},
                       {right + kGap, top - kGap, kWidth, inner_h}};
  std::vector<GtkWidget*> bars;
  for (const Box& b : sides) {
    // Only the part on the monitor: a side beyond its edge is left out.
    const int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
    const int x1 = std::min(b.x + b.w, out_w), y1 = std::min(b.y + b.h, out_h);
    if (x1 > x0 && y1 > y0) bars.push_back(bar(monitor, x0, y0, x1 - x0, y1 - y0));
  }
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer) -> gboolean {
        char buf[64];
        if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  for (GtkWidget* w : bars) gtk_widget_destroy(w);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--outline") == 0) return outline(argc, argv);
  if (argc != 6) return fail("usage: ekranolog-region FRAME WIDTH HEIGHT X Y");
  Selection s;
  int mx = 0, my = 0;
  if (!number(argv[2], s.width) || !number(argv[3], s.height) || !number(argv[4], mx) ||
      !number(argv[5], my) || s.width <= 0 || s.height <= 0 || s.width > 16384 || s.height > 16384)
    return fail("ekranolog-region: wrong frame size or place");
  {
    std::ifstream in(argv[1], std::ios::binary);
    s.pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (s.pixels.size() != static_cast<std::size_t>(s.width) * s.height * 4)
    return fail(std::string("ekranolog-region: the frame file does not hold ") + argv[2] + "x" +
                argv[3] + " pixels");
  if (!gtk_init_check(&argc, &argv)) return fail("ekranolog-region: no display to draw on");

  // CAIRO_FORMAT_RGB24 is B, G, R, padding in a little-endian machine's memory.
  s.frame = cairo_image_surface_create_for_data(s.pixels.data(), CAIRO_FORMAT_RGB24, s.width,
                                                s.height, s.width * 4);
  s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(s.window), "Ekranolog: zaznacz obszar");
  gtk_window_set_decorated(GTK_WINDOW(s.window), FALSE);
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_add_events(area,
                        GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
  gtk_container_add(GTK_CONTAINER(s.window), area);
  g_signal_connect(area, "draw", G_CALLBACK(on_draw), &s);
  g_signal_connect(area, "button-press-event", G_CALLBACK(on_press), &s);
  g_signal_connect(area, "button-release-event", G_CALLBACK(on_release), &s);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(on_motion), &s);
  g_signal_connect(area, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(s.window, "key-press-event", G_CALLBACK(on_key), &s);
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
  if (GdkMonitor* m = monitor_at(mx, my)) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      if (gdk_display_get_monitor(display, i) == m)
        gtk_window_fullscreen_on_monitor(GTK_WINDOW(s.window), gdk_screen_get_default(), i);
  } else {
    gtk_window_fullscreen(GTK_WINDOW(s.window));
  }
  gtk_widget_show_all(s.window);
  gtk_window_present(GTK_WINDOW(s.window));
  gtk_main();
  gtk_widget_destroy(s.window);
  cairo_surface_destroy(s.frame);
  return s.result;
}
