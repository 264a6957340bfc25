#include "shell/ui_thread.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace ekr::shell;

namespace {

bool on_ui_thread_elsewhere() {
  bool result = true;
  std::thread([&] { result = on_ui_thread(); }).join();
  return result;
}

}  // namespace

// Before the desktop's loop marks its thread any thread passes; after it, only that one.
TEST(UiThread, OnlyTheMarkedThreadIsTheUiThread) {
  std::thread([] {
    EXPECT_TRUE(on_ui_thread());
    EXPECT_TRUE(on_ui_thread_elsewhere());
    mark_ui_thread();
    EXPECT_TRUE(on_ui_thread());
    EXPECT_FALSE(on_ui_thread_elsewhere());
  }).join();
  EXPECT_FALSE(on_ui_thread());
}

// A debug build stops where UI-thread code runs elsewhere, and names the caller's place.
TEST(UiThread, DebugBuildStopsOffTheUiThread) {
#if defined(NDEBUG)
  GTEST_SKIP() << "the check is compiled only into debug builds";
#elif defined(_WIN32)
  GTEST_SKIP() << "death tests under Wine would start its crash dialog";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_ui_thread();
        std::thread([] { expect_ui_thread(); }).join();
      },
      "ui_thread_test");
  mark_ui_thread();
  expect_ui_thread();  // on the UI thread it goes on
#endif
}
