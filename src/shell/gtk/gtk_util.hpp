#pragma once
// Owners for the GTK/GLib objects the shell holds, and the one way to reach the GTK thread.
#include <glib-object.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

namespace ekr::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// One reference to a GObject, released when the owner goes.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

// A top-level widget the shell created; destroying it also drops GTK's own reference.
struct WidgetDestroy {
  void operator()(GtkWidget* w) const {
    if (w) gtk_widget_destroy(w);
  }
};
using WidgetPtr = std::unique_ptr<GtkWidget, WidgetDestroy>;

// Runs fn on the GTK main thread at the next turn of its loop. False when the loop could
// not take it (fn is then dropped without running). Callable from any thread.
[[nodiscard]] bool post_to_ui(std::move_only_function<void()> fn);

}  // namespace ekr::shell
