#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "recording/encoder_check.hpp"
#include "sources/ffmpeg.hpp"
#include "support/stand_in_ffmpeg.hpp"
#include "support/test_env.hpp"
#include "text/text.hpp"

namespace {

using namespace ekr;

platform::Command sh(const std::string& script) {
  auto c = platform::hidden_command("sh");
  c.args = {"-c", script};
  return c;
}

// The background head fills stderr while the pipeline fills stdout. The final wait keeps the shell
// alive until the background one is done, so both sizes are complete when the exit code arrives.
// The zero bytes on stderr also show that output is not cut at a NUL.
TEST(Process, BothStreamsFullDoNotDeadlock) {
  // Each stream gets far more than a pipe buffer; the child blocks unless both are drained.
  auto out = platform::run_to_completion(
      sh("head -c 4000000 /dev/zero >&2 & head -c 3000000 /dev/zero | tr '\\0' a; wait"), true,
      true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes.size(), 3000000u);
  EXPECT_EQ(out->stderr_bytes.size(), 4000000u);
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, ExitCodesStreamsAndStartErrors) {
  auto out =
      platform::run_to_completion(sh("printf 'a\\377b'; printf err >&2; exit 7"), true, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 7);
  EXPECT_EQ(out->stderr_bytes, "");  // not captured
  // The octal 377 is byte 0xFF, which is never valid UTF-8, so it becomes U+FFFD. The literal is
  // split because b is a hex digit and would join the escape before it.
  EXPECT_EQ(text::decode_lossy(out->stdout_bytes),
            "a\xEF\xBF\xBD"
            "b");

  auto missing =
      platform::run_to_completion(platform::hidden_command("/nonexistent/ffmpeg"), true, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(missing.error().message.empty());

  // Standard input is the null device: a reader sees the end at once.
  auto in = platform::run_to_completion(sh("cat; echo done"), true, true);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->stdout_bytes, "done\n");
}

TEST(Process, ChildWithStdinPipeStopsOnQ) {
  test::TempDir dir;
  auto log = platform::create_truncated((dir.path() / "log").string());
  ASSERT_TRUE(log);
  auto child =
      platform::spawn_with_stdin_pipe(sh("c=$(head -c1); echo \"got $c\" >&2; exit 3"), *log);
  ASSERT_TRUE(child);
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  auto in = child->take_stdin();
  // The write has to come before the wait: the child blocks in head until it gets one byte.
  ASSERT_TRUE(platform::write_all(in, "q"));
  in.reset();
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(test::read_text(dir.path() / "log"), "got q\n");
}

TEST(Process, ChildrenHoldOnlyTheirStandardStreams) {
  // An fd of ours without close-on-exec, as a library's log file is opened.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // The shell lists its own descriptors from a child of its own. No pipeline: the shell
  // holds a pipe's ends for a moment after starting a pipeline, and ls may see them.
  const std::string list = "ls /proc/$$/fd";

  auto out = platform::run_to_completion(sh(list), true, true);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_bytes, "0\n1\n2\n");

  test::TempDir dir;
  auto log = platform::create_truncated((dir.path() / "log").string());
  ASSERT_TRUE(log);
  // Sends the shell's standard output to the log as well, since only standard error goes there.
  auto child = platform::spawn_with_stdin_pipe(sh("exec >&2; " + list), *log);
  ASSERT_TRUE(child);
  child->take_stdin().reset();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(test::read_text(dir.path() / "log"), "0\n1\n2\n");
  ::close(stray);
}

TEST(Process, RecorderOutlivesItsWorkerThreadButNotItsTerminal) {
  test::TempDir dir;
  auto log = platform::create_truncated((dir.path() / "log").string());
  ASSERT_TRUE(log);
  // Started from a thread that ends at once, as a request thread may.
  std::expected<platform::Child, platform::StartError> child =
      std::unexpected(platform::StartError{});
  std::thread([&] {
    child = platform::spawn_with_stdin_pipe(
        sh("trap 'echo term >&2; exit 5' TERM; c=$(head -c1); echo \"got $c\" >&2"), *log);
  }).join();
  ASSERT_TRUE(child) << child.error().message;
  const auto pid = static_cast<pid_t>(child->pid());
  // Out of our terminal's reach: a session of its own.
  EXPECT_EQ(::getsid(pid), pid);
  // Ctrl+C at the terminal signals the foreground process group, so a recorder in another group
  // does not get it.
  EXPECT_NE(::getpgid(pid), ::getpgid(0));
  // Leaves time for a signal tied to the end of the starting thread. A TERM would show as exit
  // code 5 and "term" in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st) << "the child ended with its starting thread";
  auto in = child->take_stdin();
  ASSERT_TRUE(platform::write_all(in, "q"));
  in.reset();
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(test::read_text(dir.path() / "log"), "got q\n");
}

TEST(Files, ReadWholeOrOnlyTheEnd) {
  test::TempDir dir;
  const auto path = (dir.path() / "log").string();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + '\n';
  {
    auto fd = platform::create_truncated(path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(platform::write_all(*fd, text));
  }
  // A length beyond the file's size, up to the largest size_t, gives the whole file, and 0 gives
  // an empty success. A missing file is an error instead.
  const struct {
    std::size_t last;
    std::string want;
  } cases[] = {
      {std::numeric_limits<std::size_t>::max(), text},
      {text.size(), text},
      {text.size() + 1, text},
      {10, text.substr(text.size() - 10)},
      {0, ""},
  };
  for (const auto& c : cases) {
    auto got = platform::read_file(path, c.last);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << "last " << c.last;
  }
  EXPECT_FALSE(platform::read_file((dir.path() / "missing").string(), 10));
}

// The program a bare name starts is the one the encoder check identifies: both ask the
// platform's one PATH search, which passes over a file that cannot be run.
TEST(FindProgram, FirstRunnableAlongPathAndTheCheckFollowsIt) {
  namespace fs = std::filesystem;
  test::TempDir not_runnable, runnable;
  for (const auto* dir : {&not_runnable, &runnable})
    std::ofstream(dir->path() / "ekr-tool") << "#!/bin/sh\n";
  fs::permissions(runnable.path() / "ekr-tool", fs::perms::owner_all);
  fs::permissions(not_runnable.path() / "ekr-tool", fs::perms::owner_read);
  const std::string found = (runnable.path() / "ekr-tool").string();
  test::ScopedEnv path("PATH", not_runnable.str() + ":" + runnable.str() + ":");
  struct Case {
    std::string program;
    std::optional<std::string> want;
  } cases[] = {
      {"ekr-tool", found},
      {"ekr-missing-tool", std::nullopt},
      // A name with a folder is not searched for.
      {"./ekr-tool", "./ekr-tool"},
      {not_runnable.str() + "/ekr-tool", not_runnable.str() + "/ekr-tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::find_program(c.program), c.want) << c.program;
  const auto identity = ffmpeg_identity("ekr-tool");
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->starts_with(fs::canonical(found).string() + "|")) << *identity;
}

class CheckFfmpeg : public ::testing::Test {
 protected:
  test::TempDir bin;
  void put_stand_in() { test::put_stand_in_ffmpeg(bin.path()); }
};

TEST_F(CheckFfmpeg, FirstLineOfTheVersionOutput) {
  put_stand_in();
  test::ScopedEnv path("PATH", test::path_before_system(bin.path()));
  // Only the first line counts, without its carriage return. A non-zero exit still yields the
  // version, and empty output falls back to "ffmpeg".
  struct Case {
    std::string out;
    std::string exit;
    std::string want;
  } cases[] = {
      {"ffmpeg version 7.1.1 Copyright\\r\\nnext\\n", "0", "ffmpeg version 7.1.1 Copyright"},
      {"ffmpeg version 6\\n", "1", "ffmpeg version 6"},
      {"", "0", "ffmpeg"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv out("FAKE_VERSION_OUT", c.out);
    test::ScopedEnv code("FAKE_VERSION_EXIT", c.exit);
    auto r = sources::check_ffmpeg();
    ASSERT_TRUE(r) << c.out;
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(CheckFfmpeg, MissingOrAFolderIsNotFound) {
  test::ScopedEnv path("PATH", bin.str());
  EXPECT_EQ(sources::check_ffmpeg().error(), "FFmpeg nie znaleziony. Sprawdź instalację.");
  // Now the name exists in PATH but cannot be run, and the answer must stay the same.
  std::filesystem::create_directory(bin.path() / "ffmpeg");
  EXPECT_EQ(sources::check_ffmpeg().error(), "FFmpeg nie znaleziony. Sprawdź instalację.");
}

}  // namespace
