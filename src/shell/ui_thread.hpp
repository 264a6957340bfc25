#pragma once
// The UI thread: the one that runs the desktop's loop. Toolkit calls from any other thread
// fail at random, so debug builds stop at once where code written for it runs elsewhere.
#include <source_location>

namespace ekr::shell {

// The calling thread is the UI thread from here on.
void mark_ui_thread();
// Whether the calling thread is the UI thread (true while none is marked).
[[nodiscard]] bool on_ui_thread();

#ifdef NDEBUG
inline void expect_ui_thread(std::source_location = std::source_location::current()) {}
#else
// Ends the program with the caller's place when it runs off the UI thread.
void expect_ui_thread(std::source_location where = std::source_location::current());
#endif

}  // namespace ekr::shell
