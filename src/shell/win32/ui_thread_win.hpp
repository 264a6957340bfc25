#pragma once
// The one way to reach the window's thread: a task posted to the main window, run by its
// message loop.
#include <windows.h>

#include <functional>

namespace ekr::shell::win {

// The message that carries a task; the window procedure hands it to run_posted_task().
constexpr UINT kRunTaskMessage = WM_APP + 1;

// Sets the window whose thread runs posted tasks (null: none, posts fail).
void set_ui_window(HWND hwnd);
// Runs fn on the window's thread at the next turn of its loop. False when the window is gone
// or its queue is full (fn is then dropped without running). Callable from any thread.
[[nodiscard]] bool post_to_ui(std::move_only_function<void()> fn);
// In the window procedure, for kRunTaskMessage: runs and frees the task.
void run_posted_task(LPARAM lparam);
// Runs the tasks still queued for `hwnd` (at shutdown, while what they use still exists).
void run_pending_tasks(HWND hwnd);

}  // namespace ekr::shell::win
