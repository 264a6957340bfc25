// The instance channel's named pipe and the hotkeys, on Windows (under Wine in the tests).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/global_keys.hpp"
#include "platform/instance_channel.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ekr::platform;

// Drives the single-instance channel and the global hotkeys with both sides in one process. The
// channel test is one sequence: a connect with no instance, a claim, a second claim refused as
// taken, a request with its answer, a silent peer, and a close that ends a waiting accept. The
// helper threads use the claimed instance by reference, so each is joined before the next stage
// relies on it. The hotkey test holds one combination through two GlobalKeys in turn.
TEST(InstanceChannelWin, OneInstanceAnswersItsUser) {
  auto none = connect_instance(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_instance) << none.error().text;
  auto first = claim_instance();
  ASSERT_TRUE(first) << first.error().text;
  auto second = claim_instance();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().taken) << second.error().text;

  std::string got;
  std::thread server([&] {
    auto a = (*first)->accept();
    ASSERT_TRUE(a.peer) << a.refused;
    got = a.peer->read_line(64, 5s).value_or("?");
    EXPECT_TRUE(a.peer->write_all("answer\n", 5s));
  });
  auto client = connect_instance(5s);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE((*client)->write_all("show\n", 5s));
  EXPECT_EQ((*client)->read_line(64, 5s).value_or("?"), "answer");
  server.join();
  EXPECT_EQ(got, "show");
  // A peer that sends nothing runs into the time limit.
  auto quiet = connect_instance(5s);
  ASSERT_TRUE(quiet);
  std::thread idle([&] {
    auto a = (*first)->accept();
    ASSERT_TRUE(a.peer);
    EXPECT_FALSE(a.peer->read_line(64, 300ms));
  });
  idle.join();
  // close() wakes a waiting accept; the name is free once the instance is gone.
  std::thread closer([&] {
    // The delay gives the main thread time to block in accept(), so that close() has a waiter to
    // wake.
    std::this_thread::sleep_for(100ms);
    (*first)->close();
  });
  EXPECT_FALSE((*first)->accept().peer);
  closer.join();
  first->reset();
  auto after = connect_instance(200ms);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().no_instance);
}

TEST(GlobalKeysWin, AHotkeyHeldElsewhereIsTaken) {
  auto first = GlobalKeys::open({});
  ASSERT_TRUE(first) << first.error();
  auto second = GlobalKeys::open({});
  ASSERT_TRUE(second) << second.error();
  const KeyCombo combo{true, true, false, false, "F11"};
  ASSERT_TRUE((*first)->grab(1, combo));
  auto taken = (*second)->grab(1, combo);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().why, GrabFailure::Taken) << taken.error().text;
  (*first)->release(1);
  // The same grab that was refused above succeeds once the first holder has let go.
  EXPECT_TRUE((*second)->grab(1, combo));
  EXPECT_EQ((*first)->grab(2, {true, false, false, false, "F99"}).error().why, GrabFailure::NoKey);
}

}  // namespace
