#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/settings.hpp"
#include "platform/files.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
namespace fs = std::filesystem;

// A writer killed at any moment leaves the old content or the new one under the name, never
// a mix or a truncated file. The contents are large so that most kills land mid-write.
TEST(SettingsFileWrite, AKillDuringTheWriteLeavesTheOldOrTheNewContent) {
  test::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  const std::string old_content(8 << 20, 'o');
  const std::string new_content(8 << 20, 'n');
  ASSERT_TRUE(platform::write_file_atomically(file.string(), old_content));
  int caught_mid_write = 0;
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)platform::write_file_atomically(file.string(), new_content);
        (void)platform::write_file_atomically(file.string(), old_content);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = test::read_text(file);
    EXPECT_TRUE(now == old_content || now == new_content)
        << "round " << round << ": " << now.size() << " bytes";
    // The temporary file of a write that was cut short; the next write starts it afresh.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().extension() == ".tmp") {
        ++caught_mid_write;
        fs::remove(e.path());
      }
    }
  }
  EXPECT_GT(caught_mid_write, 0) << "no kill landed during a write";
}

TEST(SettingsFileWrite, FailuresNameTheReason) {
  test::TempDir dir;
  const auto missing =
      platform::write_file_atomically((dir.path() / "no" / "s.json").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // A folder in the way of the rename: the old entry stays and nothing is left beside it.
  fs::create_directory(dir.path() / "s.json");
  fs::create_directory(dir.path() / "s.json" / "inside");
  EXPECT_FALSE(platform::write_file_atomically((dir.path() / "s.json").string(), "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "s.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A burst of changes is written a few times, not once per change, and the last write
// carries the last change.
TEST(SettingsFileWrite, ABurstOfChangesIsCoalesced) {
  test::TempDir home;
  test::ScopedEnv env("XDG_CONFIG_HOME", home.str());
  const fs::path dir = home.path() / "ekranolog";
  fs::create_directories(dir);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_MOVED_TO), 0);
  const auto began = std::chrono::steady_clock::now();
  {
    SettingsStore store(std::chrono::milliseconds(250));
    for (int i = 0; i < 300; ++i) {
      store.change(nlohmann::json{{"lanPort", 2000 + i}});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  int writes = 0;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0 && std::string(e->name) == "settings.json") ++writes;
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(in);
  EXPECT_GE(writes, 2) << "nothing written until the end";
  EXPECT_LE(writes, static_cast<int>(seconds / 0.25) + 2)
      << writes << " writes in " << seconds << " s";
  const auto kept = nlohmann::json::parse(test::read_text(dir / "settings.json"));
  EXPECT_EQ(kept["lanPort"], 2299);
}

}  // namespace
