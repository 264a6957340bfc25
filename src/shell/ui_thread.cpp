/*
 * Keeps one thread's id in an atomic and compares each caller's with it; a later mark replaces the
 * earlier.
 */
#include "shell/ui_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ekr::shell {

namespace {
// A default-constructed id matches no running thread, so it can stand for unmarked.
std::atomic<std::thread::id> g_ui_thread{};
}  // namespace

void mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool on_ui_thread() {
  const auto ui = g_ui_thread.load();
  return ui == std::thread::id{} || ui == std::this_thread::get_id();
}

#ifndef NDEBUG
void expect_ui_thread(std::source_location where) {
  if (on_ui_thread()) return;
  std::fprintf(stderr, "Ekranolog: %s:%u (%s) działa poza wątkiem okna\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  // abort() need not flush open streams.
  std::fflush(stderr);
  std::abort();
}
#endif

}  // namespace ekr::shell
