// The instance channel on a real Unix socket, and the server over the real command worker.
#include "platform/instance_channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "shell/command_worker.hpp"
#include "shell/instance_link.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ekr;

// Each test builds one of these first, so claim_instance and connect_instance meet on a socket in
// a fresh temporary folder and not on that of a running program. Members are built in order: dir
// must stay ahead of env, which takes its path. The tests climb from the bare channel, over a
// leftover socket file, to the server answering through the worker.
struct Runtime {
  test::TempDir dir{"ekr-instance-"};
  test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.str()};
  std::string socket() const { return dir.str() + "/ekranolog/instance"; }
};

TEST(InstanceChannel, OneInstanceAndItsConnections) {
  Runtime rt;
  auto none = platform::connect_instance(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_instance) << none.error().text;

  auto first = platform::claim_instance();
  ASSERT_TRUE(first) << first.error().text;
  struct stat st {};
  ASSERT_EQ(::stat(rt.socket().c_str(), &st), 0);
  // The mask drops the file type bits: the owner may read and write, others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto second = platform::claim_instance();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().taken);

  auto client = platform::connect_instance(1s);
  ASSERT_TRUE(client) << client.error().text;
  auto got = (*first)->accept();
  ASSERT_TRUE(got.peer) << got.refused;
  // "rest" has no newline, so the first read returns "show" and the second runs out of time
  // waiting for a line end.
  ASSERT_TRUE((*client)->write_all("show\nrest", 1s));
  EXPECT_EQ(got.peer->read_line(64, 1s).value_or("?"), "show");
  // A line longer than allowed, and a peer that says nothing more, both end in an error.
  EXPECT_FALSE(got.peer->read_line(64, 300ms));
  // 100 characters pass the limit of 64 whether or not the unread "rest" still stands before them.
  ASSERT_TRUE((*client)->write_all(std::string(100, 'x') + "\n", 1s));
  EXPECT_FALSE(got.peer->read_line(64, 1s));

  // Ending the instance frees the name; close() wakes a waiting accept.
  std::thread closer([&] {
    // The pause lets the main thread reach accept first, so that close has a waiting call to wake.
    std::this_thread::sleep_for(100ms);
    (*first)->close();
  });
  EXPECT_FALSE((*first)->accept().peer);
  closer.join();
  first->reset();
  EXPECT_NE(::access(rt.socket().c_str(), F_OK), 0);
  EXPECT_TRUE(platform::claim_instance());
}

TEST(InstanceChannel, ACrashedInstancesSocketFileDoesNotCount) {
  Runtime rt;
  {
    // This claim leaves behind the folder that bind needs, while the end of its scope removes the
    // socket file; bind fails on a path that exists.
    auto live = platform::claim_instance();
    ASSERT_TRUE(live);
  }
  // What a killed instance leaves: a socket file nobody listens on.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, rt.socket().c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
  auto none = platform::connect_instance(200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_instance);
  auto claim = platform::claim_instance();
  ASSERT_TRUE(claim) << claim.error().text;
  // Nobody calls accept here: the kernel completes a connection to a listening socket by itself.
  EXPECT_TRUE(platform::connect_instance(1s));
}

TEST(InstanceChannel, ServerAnswersThroughTheWorkerAndTheShow) {
  Runtime rt;
  auto listener = platform::claim_instance();
  ASSERT_TRUE(listener);
  AppState state;
  shell::CommandWorker worker(state);
  std::atomic<int> shows{0};
  // Declared after state, worker and shows, so it is destroyed before them; the callback holds
  // shows by reference.
  shell::InstanceServer server(std::move(*listener), state, worker,
                               [&](std::function<void(bool)> done) {
                                 ++shows;
                                 done(true);
                                 return true;
                               });
  auto ask = [](std::string_view line) {
    auto peer = platform::connect_instance(1s);
    EXPECT_TRUE(peer);
    if (!peer) return std::string();
    EXPECT_TRUE((*peer)->write_all(line, 1s));
    return (*peer)->read_line(4096, 10s).value_or("no answer");
  };
  // An undecodable reply also becomes Failed, but with a text of its own, so it cannot pass for
  // the answer to an unknown command.
  auto reply = [&](std::string_view line) {
    auto r = shell::decode_reply(ask(line));
    return r ? std::pair{r->outcome, r->text} : std::pair{shell::Outcome::Failed, "undecodable"};
  };
  EXPECT_EQ(reply("stop\n"),
            std::pair(shell::Outcome::Refused, std::string("Nie trwa nagrywanie")));
  EXPECT_EQ(reply("show\n"),
            std::pair(shell::Outcome::Done, std::string("Pokazano okno Ekranolog")));
  EXPECT_EQ(shows.load(), 1);
  EXPECT_EQ(reply("quit\n"), std::pair(shell::Outcome::Failed, std::string("Nieznane polecenie")));
  // A client that connects and never finishes its line does not hold up the next one.
  auto silent = platform::connect_instance(1s);
  ASSERT_TRUE(silent);
  ASSERT_TRUE((*silent)->write_all("sto", 1s));
  EXPECT_EQ(reply("show\n").first, shell::Outcome::Done);
  {
    // The lock ends with this block, before the next question: held across the wait for a reply,
    // it would block a server thread that needs it.
    std::lock_guard lock(state.quit_mutex);
    state.quitting = true;
  }
  EXPECT_EQ(reply("show\n"),
            std::pair(shell::Outcome::Refused, std::string("Ekranolog kończy pracę")));
  server.stop();
  EXPECT_FALSE(platform::connect_instance(200ms));
}

}  // namespace
