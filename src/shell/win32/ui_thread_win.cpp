#include "shell/win32/ui_thread_win.hpp"

#include <atomic>

namespace ekr::shell::win {

namespace {
using Task = std::move_only_function<void()>;
std::atomic<HWND> g_ui_window{nullptr};
}  // namespace

void set_ui_window(HWND hwnd) { g_ui_window = hwnd; }

bool post_to_ui(std::move_only_function<void()> fn) {
  const HWND hwnd = g_ui_window;
  if (!hwnd) return false;
  auto* task = new Task(std::move(fn));
  if (!::PostMessageW(hwnd, kRunTaskMessage, 0, reinterpret_cast<LPARAM>(task))) {
    delete task;
    return false;
  }
  return true;
}

void run_posted_task(LPARAM lparam) {
  auto* task = reinterpret_cast<Task*>(lparam);
  // The message number is an application one: a message of that number without a task
  // (not posted by post_to_ui) is not ours to run.
  if (!task) return;
  (*task)();
  delete task;
}

void run_pending_tasks(HWND hwnd) {
  MSG msg;
  while (::PeekMessageW(&msg, hwnd, kRunTaskMessage, kRunTaskMessage, PM_REMOVE)) {
    run_posted_task(msg.lParam);
  }
}

}  // namespace ekr::shell::win
