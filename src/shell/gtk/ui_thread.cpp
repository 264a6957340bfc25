#include "shell/gtk/gtk_util.hpp"

namespace ekr::shell {

namespace {
using Task = std::move_only_function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_task(gpointer data) { delete static_cast<Task*>(data); }
}  // namespace

bool post_to_ui(std::move_only_function<void()> fn) {
  auto* task = new Task(std::move(fn));
  // Default priority, so answers to the page are not starved by redraws.
  const guint id = g_idle_add_full(G_PRIORITY_DEFAULT, run_task, task, drop_task);
  // The source owns the task from here on (drop_task frees it), whatever attaching did.
  return id != 0;
}

}  // namespace ekr::shell
