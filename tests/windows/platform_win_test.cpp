// The Windows platform layer against the real system (run under Wine): processes and
// their command lines, the audio pipe, monitors and Core Audio.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/logger.hpp"
#include "platform/audio.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"
#include "recording/ffmpeg_args.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
using platform::win::widen;
namespace fs = std::filesystem;

// Runs the Windows platform layer against real processes, pipes, monitors and audio endpoints. The
// process tests start helper programs from the test program's own folder and judge them by exit
// code, standard output, log and output file. The pipe tests play server and client in one
// process, with a helper thread opening the client end while the main thread waits for it. A
// shared atomic stop flag ends waits and blocked writes. The last tests repeat these paths while
// counting open handles, and write a log into a folder with a non-ASCII name.
fs::path test_dir() { return fs::path(widen(*platform::executable_path())).parent_path(); }
std::string utf8(const fs::path& p) { return platform::win::narrow(p.wstring()); }

// Cuts the text at each NUL. An empty argument keeps its place and the final terminator adds no
// element: "a\0\0b\0" gives "a", "" and "b". A tail without a NUL is kept as the last element.
std::vector<std::string> split_nul(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto end = s.find('\0');
    out.emplace_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

using test::TempDir;

// The child prints its arguments twice, as its C runtime split them and as CommandLineToArgvW did.
// The two parsers have their own rules for quotes and backslashes, so the quoting of the command
// line has to satisfy both.
TEST(WinProcess, ArgumentsArriveUnchangedThroughBothParsers) {
  // The program itself sits in a folder with a space and a non-ASCII letter.
  TempDir dir("ekr quoting ż ");
  const fs::path echo = dir.path() / L"echo args.exe";
  fs::copy_file(test_dir() / "echo_args.exe", echo);
  const std::vector<std::string> table = {
      "plain",
      "",
      "two words",
      "tab\there",
      "new\nline",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing space \\",
      "C:\\Program Files\\",
      "\\\\server\\share\\",
      "back\\\\slashes\\\\\"quote",
      "\\\"",
      "title=Bez tytułu — Notatnik",
      "audio=Mikrofon (USB Audio)",
      "zażółć gęślą jaźń 日本語 🎙",
      "[1:a]aformat=channel_layouts=stereo[system];[2:a]aformat=channel_layouts=stereo[mic]",
      "\\\\.\\pipe\\ekranolog_audio_4242_0",
      "end"};
  platform::Command cmd = platform::hidden_command(utf8(echo));
  cmd.args = table;
  auto run = platform::run_to_completion(cmd, true, true);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0);
  // No entry of the table contains "--" followed by a newline, so the first match is the separator
  // between the two lists. A new entry must keep it that way.
  const auto sep = run->stdout_bytes.find("--\n");
  ASSERT_NE(sep, std::string::npos);
  EXPECT_EQ(split_nul(std::string_view(run->stdout_bytes).substr(0, sep)), table) << "C runtime";
  // The separator is three bytes long, so the second list starts at sep + 3.
  EXPECT_EQ(split_nul(std::string_view(run->stdout_bytes).substr(sep + 3)), table)
      << "CommandLineToArgvW";
}

TEST(WinProcess, ExitCodesAreSigned32Bit) {
  // Windows exit codes are unsigned 32-bit values, read here as signed: 0xC0000005 is 3221225477,
  // and less 4294967296 that is -1073741819. The 255 row shows that small codes are not cut down
  // to a signed byte.
  const std::pair<const char*, int32_t> table[] = {
      {"0", 0}, {"1", 1}, {"255", 255}, {"0xC0000005", -1073741819}, {"0xFFFFFFFF", -1}};
  for (const auto& [arg, expected] : table) {
    platform::Command cmd = platform::hidden_command(utf8(test_dir() / "echo_args.exe"));
    cmd.args = {"--exit", arg};
    auto run = platform::run_to_completion(cmd, false, false);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, expected) << arg;
  }
}

// Covers three lookups: a bare name found beside the test program, a bare name that exists in the
// current folder alone, and a full path to a file that does not exist. The last two must both
// report not_found, which sets them apart from a program that started and failed.
TEST(WinProcess, BareNamesAreFoundBesideTheProgramButNeverInTheCurrentFolder) {
  platform::Command beside = platform::hidden_command("echo_args");
  // An exit code of 7 proves that the helper itself ran, as a plain 0 could come from another
  // program.
  beside.args = {"--exit", "7"};
  auto found = platform::run_to_completion(beside, false, false);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->exit_code, 7);

  TempDir dir("ekr-cwd-");
  // The copy gets a name of its own, so it cannot be found beside the test program by mistake.
  fs::copy_file(test_dir() / "echo_args.exe", dir.path() / "ekr_cwd_only.exe");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  platform::Command in_cwd = platform::hidden_command("ekr_cwd_only");
  auto missing = platform::run_to_completion(in_cwd, false, false);
  // The current folder belongs to the whole process. It is put back before the assertions, because
  // a failing ASSERT returns at once and would leave later tests in the temporary folder.
  fs::current_path(before);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().message;

  platform::Command absent = platform::hidden_command(utf8(dir.path() / "no such.exe"));
  auto gone = platform::run_to_completion(absent, true, true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().not_found);
  EXPECT_FALSE(gone.error().message.empty());
}

TEST(WinProcess, ChildSeesOnlyItsStandardHandles) {
  // An inheritable handle of ours that no child was given.
  platform::win::UniqueHandle stray(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // CreateEventW with null security attributes gives a handle that is not inheritable, so the flag
  // has to be set. Without it the child could not get the handle in any case and the test would
  // prove nothing.
  ASSERT_TRUE(::SetHandleInformation(stray.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  platform::Command cmd = platform::hidden_command(utf8(test_dir() / "echo_args.exe"));
  // An inherited handle has the same value in the child as in the parent, so passing the number is
  // enough for the child to try it.
  cmd.args = {"--probe-handle", std::to_string(reinterpret_cast<uintptr_t>(stray.get()))};
  auto run = platform::run_to_completion(cmd, true, false);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 0) << "the child could use a handle it was not given";
}

// Follows a recording's normal end: "q" on standard input, exit code 0, a finished output file and
// the messages in the log that was given to the child.
TEST(WinProcess, RecorderStopsOnQAndReportsToItsLog) {
  TempDir dir("ekr-q-");
  auto log = platform::create_truncated(utf8(dir.path() / "ffmpeg.log"));
  ASSERT_TRUE(log) << log.error();
  platform::Command cmd = platform::hidden_command(utf8(test_dir() / "ffmpeg.exe"));
  cmd.args = {"-f",   "gdigrab", "-i", "desktop",
              "-c:v", "libx264", "-y", utf8(dir.path() / "o.mp4")};
  auto child = platform::spawn_with_stdin_pipe(cmd, *log);
  ASSERT_TRUE(child) << child.error().message;
  // The pipe's write end moves out of the child object, and the test now decides when it closes.
  platform::UniqueFd in = child->take_stdin();
  ASSERT_TRUE(platform::write_all(in, "q"));
  EXPECT_EQ(child->wait(), 0);
  auto out = platform::read_file(utf8(dir.path() / "o.mp4"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("arg libx264\n"), std::string::npos) << *out;
  auto err = platform::read_file(utf8(dir.path() / "ffmpeg.log"));
  ASSERT_TRUE(err) << err.error();
  EXPECT_NE(err->find("Output #0"), std::string::npos);
  // The end alone, as the stop reads FFmpeg's statistics.
  auto end = platform::read_file(utf8(dir.path() / "ffmpeg.log"), 8);
  ASSERT_TRUE(end) << end.error();
  // The limit of 8 must give the last eight bytes of the file, not the first eight.
  EXPECT_EQ(*end, err->substr(err->size() - 8));
}

TEST(WinProcess, TerminateEndsARecorderThatIgnoresQ) {
  // A child gets a copy of the environment when it is created. The variable is therefore set
  // before the spawn and can be cleared right after it, so that later recorders do not ignore "q"
  // too.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"FAKE_IGNORE_Q", L"1"));
  TempDir dir("ekr-kill-");
  auto log = platform::create_truncated(utf8(dir.path() / "ffmpeg.log"));
  ASSERT_TRUE(log);
  platform::Command cmd = platform::hidden_command(utf8(test_dir() / "ffmpeg.exe"));
  cmd.args = {"-i", "desktop", "-c:v", "libx264", "-y", utf8(dir.path() / "o.mp4")};
  auto child = platform::spawn_with_stdin_pipe(cmd, *log);
  ::SetEnvironmentVariableW(L"FAKE_IGNORE_Q", nullptr);
  ASSERT_TRUE(child) << child.error().message;
  platform::UniqueFd in = child->take_stdin();
  ASSERT_TRUE(platform::write_all(in, "q"));
  // Closing standard input after the "q" shows that the end of the input does not stop this
  // recorder either.
  in.reset();
  // The outer result says whether the query worked and the inner one holds the exit code. An empty
  // inner value means that the process is still running.
  auto st = child->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  child->terminate();
  // A terminated child reports 1, while one that stopped on "q" reports 0, so the code tells the
  // two ends apart.
  EXPECT_EQ(child->wait(), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "o.mp4"));
}

// The start-up encoder check runs recorders on one thread while page commands run programs
// on others: each child must keep answering for its own process, wherever it is moved.
TEST(WinProcess, ChildrenOnSeveralThreadsEachAnswerForTheirOwnProcess) {
  TempDir dir("ekr-threads-");
  std::atomic<int> wrong{0};
  // Each thread names its logs after its own number t and the child's number k, so no two threads
  // write to the same file. The rounds reuse the names, which is why the logs are created
  // truncated.
  const auto recorders = [&](int t) {
    for (int round = 0; round < 4; ++round) {
      std::vector<platform::Child> children;
      for (int k = 0; k < 3; ++k) {
        auto log = platform::create_truncated(
            utf8(dir.path() / ("l" + std::to_string(t) + std::to_string(k) + ".log")));
        // Failures on the helper threads go into the shared counter, and the main thread checks it
        // once at the end. The comma expression counts the failure and still returns void.
        if (!log) return ++wrong, void();
        platform::Command cmd = platform::hidden_command(utf8(test_dir() / "ffmpeg.exe"));
        cmd.args = {"-i", "desktop", "-c:v", "libx264", "-y", "NUL"};
        auto child = platform::spawn_with_stdin_pipe(cmd, *log);
        if (!child) return ++wrong, void();
        children.push_back(std::move(*child));
      }
      // Odd ones are ended by force, even ones by "q"; moved about as the check's list is.
      for (std::size_t k = 0; k < children.size(); ++k) {
        if (k % 2) {
          children[k].terminate();
        } else {
          platform::UniqueFd in = children[k].take_stdin();
          if (!platform::write_all(in, "q")) ++wrong;
        }
      }
      // The children are moved after they were told to stop and before they are waited for. The
      // wait must reach the same process through the new object, and clearing the old list must
      // not end or close anything that was moved out of it.
      std::vector<platform::Child> moved;
      for (auto& c : children) moved.push_back(std::move(c));
      children.clear();
      // With three children the expected codes are 0, 1 and 0. A code that belongs to another
      // thread's process shows up here as a mismatch.
      for (std::size_t k = 0; k < moved.size(); ++k)
        if (moved[k].wait() != (k % 2 ? 1 : 0)) ++wrong;
    }
  };
  // Short programs with both outputs captured start and end while the recorders run, so handles
  // are created and closed on several threads at once.
  const auto commands = [&] {
    for (int i = 0; i < 6; ++i) {
      platform::Command cmd = platform::hidden_command(utf8(test_dir() / "echo_args.exe"));
      cmd.args = {std::to_string(i)};
      auto r = platform::run_to_completion(cmd, true, true);
      if (!r || r->exit_code != 0) ++wrong;
    }
  };
  {
    // The jthreads join when this block ends, so the counter is read after the last of them is
    // done. They run 36 recorders (3 threads, 4 rounds, 3 children) beside 12 commands.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(recorders, t);
    threads.emplace_back(commands);
    threads.emplace_back(commands);
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Where the real Windows FFmpeg is, as Wine names the Unix path; empty when it is missing.
fs::path real_ffmpeg() {
  std::string unix_path = EKR_REAL_FFMPEG;
  // Wine shows the Unix root as drive Z, so /opt/x/ffmpeg.exe becomes Z:\opt\x\ffmpeg.exe.
  std::string path = "Z:" + unix_path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return fs::exists(widen(path)) ? fs::path(widen(path)) : fs::path();
}

// When Ekranolog is killed or crashes, FFmpeg on Windows takes the broken standard input for
// "no key pressed" and would record on. The recorder's guard sends it "q" instead, so the
// file gets its end (an MP4 its index) and FFmpeg ends by itself.
TEST(WinProcess, RecorderFinishesItsFileWhenItsOwnerIsKilled) {
  // One recorder to run under an owner that gets killed. The output name is kept apart from args,
  // because its full path depends on the temporary folder made for each case.
  struct Case {
    const char* what;
    fs::path program;
    std::vector<std::string> args;
    const char* output;
    const char* must_contain;  // in the finished file
  };
  const fs::path real = real_ffmpeg();
  // FFmpeg makes this test picture itself, so the real program needs no screen to record.
  const std::vector<std::string> source = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=15"};
  std::vector<Case> cases = {
      {"stand-in", test_dir() / "ffmpeg.exe", {"-i", "desktop"}, "o.mp4", "arg desktop\n"}};
  if (real.empty()) {
    std::fprintf(stderr, "no real ffmpeg.exe (scripts/setup installs it): stand-in only\n");
  } else {
    auto mp4 = source, mkv = source;
    // The codec options go after the input, and the output path is added last when the command is
    // built. FFmpeg applies options to the file that follows them, so this order matters.
    for (auto* args : {&mp4, &mkv}) args->insert(args->end(), {"-c:v", "mpeg4", "-y"});
    // An MP4 written the usual way gets its "moov" index when the file is closed, so finding it
    // shows that FFmpeg reached its normal end.
    cases.push_back({"real FFmpeg, MP4", real, mp4, "o.mp4", "moov"});
    cases.push_back({"real FFmpeg, MKV", real, mkv, "o.mkv", "\x1C\x53\xBB\x6B"});  // Cues
  }

  for (const auto& c : cases) {
    TempDir dir("ekr-owner-");
    const fs::path pid_file = dir.path() / "pid";
    const fs::path output = dir.path() / c.output;
    platform::Command owner_cmd = platform::hidden_command(utf8(test_dir() / "recorder_owner.exe"));
    // The order is the one recorder_owner expects: the pid file, the program, then the recorder's
    // arguments with the output path as the last.
    owner_cmd.args = {utf8(pid_file), utf8(c.program)};
    owner_cmd.args.insert(owner_cmd.args.end(), c.args.begin(), c.args.end());
    owner_cmd.args.push_back(utf8(output));
    auto owner_log = platform::create_truncated(utf8(dir.path() / "owner.log"));
    ASSERT_TRUE(owner_log);
    auto owner = platform::spawn_with_stdin_pipe(owner_cmd, *owner_log);
    ASSERT_TRUE(owner) << c.what << ": " << owner.error().message;

    std::optional<DWORD> pid;
    // Waits up to about a minute, 600 tries 100 ms apart. The owner renames the pid file into
    // place when it is complete, so the first text read is the whole number.
    for (int i = 0; i < 600 && !pid; ++i) {
      if (auto text = platform::read_file(utf8(pid_file)); text && !text->empty())
        pid = static_cast<DWORD>(std::stoul(*text));
      else
        ::Sleep(100);
    }
    ASSERT_TRUE(pid) << c.what << ": the owner never started its recorder";
    // Opened while the owner still holds the recorder. An open handle keeps the process object
    // alive after its end, so the id cannot pass to another process and the exit code stays
    // readable.
    platform::win::UniqueHandle recorder(
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    ASSERT_TRUE(recorder.valid()) << c.what;
    // Let it record a little, then kill the owner as the system would: no clean-up of its own.
    for (int i = 0; i < 100 && !fs::exists(output); ++i) ::Sleep(100);
    ::Sleep(2000);
    // Termination runs no destructors in the owner, so its Child object gets no chance to end the
    // recorder. What happens next is up to the guard.
    owner->terminate();
    owner->wait();

    // Generous: Wine on a loaded machine. Without the guard FFmpeg never ends.
    ASSERT_EQ(::WaitForSingleObject(recorder.get(), 60000), WAIT_OBJECT_0)
        << c.what << ": the recorder outlived its owner";
    // Starts as a failure value, so that 0 can come from the system's answer alone.
    DWORD code = 1;
    ASSERT_TRUE(::GetExitCodeProcess(recorder.get(), &code));
    // A recorder that was terminated would report another code, such as the 1 that terminate()
    // gives, so 0 means that it ended by itself.
    EXPECT_EQ(code, 0u) << c.what << ": it was ended, not finished";
    auto file = platform::read_file(utf8(output));
    ASSERT_TRUE(file) << c.what << ": " << file.error();
    EXPECT_NE(file->find(c.must_contain), std::string::npos) << c.what;
  }
}

// ---- the audio pipe ----

platform::win::UniqueHandle open_client(const std::string& name) {
  return platform::win::UniqueHandle(
      ::CreateFileW(widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

// One ReadFile on a pipe may return fewer bytes than asked for, so it reads on until n have come.
// On an error or an empty read it returns what it has, and the caller's comparison fails instead
// of hanging.
std::string read_exactly(HANDLE h, std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    DWORD got = 0;
    if (!::ReadFile(h, out.data() + done, static_cast<DWORD>(n - done), &got, nullptr) || got == 0)
      break;
    done += got;
  }
  out.resize(done);
  return out;
}

// A pipe must serve a second client after disconnect() under the same name, as a new recorder
// needs when the one before it has ended.
TEST(WinAudioPipe, ServesOneClientAfterAnother) {
  auto pipe = platform::create_pipe(ffargs::windows_pipe_name(platform::process_id(), 900));
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_EQ((*pipe)->name(),
            "\\\\.\\pipe\\ekranolog_audio_" + std::to_string(platform::process_id()) + "_900");
  std::atomic<bool> stop{false};
  for (int round = 0; round < 2; ++round) {
    std::jthread client_thread;
    platform::win::UniqueHandle client;
    client_thread = std::jthread([&] {
      // Tries for about two seconds, 200 times 10 ms apart, as the server may not be listening yet
      // when this thread starts.
      for (int i = 0; i < 200 && !client.valid(); ++i) {
        client = open_client((*pipe)->name());
        if (!client.valid()) ::Sleep(10);
      }
    });
    ASSERT_EQ((*pipe)->wait_for_client(stop), platform::ConnectResult::Connected) << round;
    // The thread writes to client, so it has to be finished before the handle is used here.
    client_thread.join();
    ASSERT_TRUE(client.valid());
    // The 0 and 255 show that the pipe carries raw bytes and not text. The last byte is the round
    // number, so data left over from the first client would be noticed.
    const std::vector<uint8_t> bytes{1, 2, 3, 0, 255, static_cast<uint8_t>(round)};
    ASSERT_TRUE((*pipe)->write(bytes, stop));
    EXPECT_EQ(read_exactly(client.get(), bytes.size()), std::string(bytes.begin(), bytes.end()));
    (*pipe)->disconnect();
    DWORD got = 0;
    char c = 0;
    EXPECT_FALSE(::ReadFile(client.get(), &c, 1, &got, nullptr)) << "disconnect ends the input";
  }
}

// The first pipe is still open at the second call, so the same name has to be refused and not
// shared.
TEST(WinAudioPipe, SecondServerOfTheSameNameIsRefused) {
  auto first = platform::create_pipe(ffargs::windows_pipe_name(platform::process_id(), 901));
  ASSERT_TRUE(first) << first.error();
  auto second = platform::create_pipe(ffargs::windows_pipe_name(platform::process_id(), 901));
  EXPECT_FALSE(second);
}

// Uses the stop flag twice on one pipe: first while no client has come, then during a write that
// cannot finish. Both calls must return soon after the flag is set from another thread.
TEST(WinAudioPipe, StopFlagEndsWaitingAndBlockedWrites) {
  auto pipe = platform::create_pipe(ffargs::windows_pipe_name(platform::process_id(), 902));
  ASSERT_TRUE(pipe) << pipe.error();
  std::atomic<bool> stop{false};
  {
    std::jthread stopper([&] {
      ::Sleep(100);
      stop = true;
    });
    EXPECT_EQ((*pipe)->wait_for_client(stop), platform::ConnectResult::Stopped);
  }
  // The stopper was joined at the end of the block above, so the flag can be cleared without a
  // late write setting it again.
  stop = false;
  platform::win::UniqueHandle client;
  std::jthread opener([&] {
    for (int i = 0; i < 200 && !client.valid(); ++i) {
      client = open_client((*pipe)->name());
      if (!client.valid()) ::Sleep(10);
    }
  });
  ASSERT_EQ((*pipe)->wait_for_client(stop), platform::ConnectResult::Connected);
  opener.join();
  // The client never reads: a write far beyond the pipe's buffer blocks until stopped.
  const std::vector<uint8_t> big(4 << 20, 0x11);
  std::jthread stopper([&] {
    ::Sleep(200);
    stop = true;
  });
  // A stopped write is reported as an error with a text, so a caller cannot take it for a complete
  // one.
  auto w = (*pipe)->write(big, stop);
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().empty());
}

// ---- monitors ----

TEST(WinDisplay, MonitorListMatchesTheVirtualScreen) {
  auto list = platform::read_monitors();
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->monitors.empty());
  const auto& m = list->monitors[0];
  EXPECT_GT(m.width, 0u);
  EXPECT_GT(m.height, 0u);
  EXPECT_EQ(m.scale, 1.0);
  ASSERT_TRUE(m.device_name);
  // rfind with position 0 can match at the start alone, so this checks the prefix without
  // searching the rest of the name.
  EXPECT_EQ(m.device_name->rfind("\\\\.\\DISPLAY", 0), 0u) << *m.device_name;
  ASSERT_TRUE(list->primary_origin);
  EXPECT_EQ(*list->primary_origin, std::pair(0, 0));
  // scripts/test-windows names the X screen it started.
  if (auto screen = platform::env("EKR_SCREEN")) {
    // The variable has the form width x height, for example 1280x720, and is compared as text.
    EXPECT_EQ(std::to_string(m.width) + "x" + std::to_string(m.height), *screen);
  }
}

// ---- Core Audio ----

TEST(WinCoreAudio, EndpointsAndTheirMixFormats) {
  auto endpoints = platform::read_render_endpoints();
  ASSERT_TRUE(endpoints) << "Core Audio enumeration failed";
  ASSERT_FALSE(endpoints->empty()) << "no playback endpoint (is PulseAudio running?)";
  // Each endpoint that is listed must also be usable: its id is passed on to the format probe,
  // which has to accept it.
  for (const auto& e : *endpoints) {
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->id.empty());
    EXPECT_TRUE(e->name && !e->name->empty()) << e->id;
    auto m = platform::probe_mix_format(e->id);
    ASSERT_TRUE(m) << m.error();
    EXPECT_GE(m->sample_rate, 8000u);
    EXPECT_GE(m->channels, 1u);
    EXPECT_TRUE(m->bits_per_sample == 16 || m->bits_per_sample == 24 || m->bits_per_sample == 32)
        << m->bits_per_sample;
  }
  auto def = platform::probe_mix_format("");
  ASSERT_TRUE(def) << def.error();
  // This id has the right form but names no device, like a saved choice whose device was removed.
  // The error must name the call that failed and give its code in hexadecimal.
  auto stale =
      platform::probe_mix_format("{0.0.0.00000000}.{00000000-dead-beef-0000-000000000000}");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().rfind("GetDevice: ", 0), 0u) << stale.error();
  EXPECT_NE(stale.error().find("(0x"), std::string::npos) << stale.error();
}

TEST(WinCoreAudio, KeepaliveRendersSilenceUntilStopped) {
  auto ka = platform::open_keepalive("");
  ASSERT_TRUE(ka) << static_cast<int>(ka.error().step) << " " << ka.error().detail;
  // Several top-ups in a row cover the refilling of a buffer that is already playing, not just the
  // first fill.
  for (int i = 0; i < 5; ++i) {
    (*ka)->top_up();
    ::Sleep(10);
  }
  (*ka)->stop();
  auto bad = platform::open_keepalive("no such endpoint");
  ASSERT_FALSE(bad);
  // The step tells a caller that the endpoint was not found, as opposed to a stream that could not
  // be started.
  EXPECT_EQ(bad.error().step, platform::OpenStep::Device);
}

// Accepts two outcomes: packets arrive, or opening fails at the Stream step and the test is
// skipped. A failure at another step counts as an error even on Wine.
TEST(WinCoreAudio, LoopbackDeliversWholeFramesOrSaysWhyNot) {
  auto lb = platform::open_loopback("");
  if (!lb) {
    // Wine's audio drivers may not offer loopback capture (Wine 8 refuses the capture
    // service); the failure names the step, as the capture's warning needs.
    const auto step = lb.error().step;
    EXPECT_EQ(step, platform::OpenStep::Stream) << static_cast<int>(step);
    GTEST_SKIP() << "no loopback capture here, step " << static_cast<int>(step) << " "
                 << lb.error().detail;
  }
  EXPECT_GT((*lb)->frame_size(), 0u);
  // Loopback capture delivers packets while something plays on the endpoint. The keepalive's
  // silence provides that, so the test needs no other sound.
  auto ka = platform::open_keepalive("");
  ASSERT_TRUE(ka);
  uint64_t frames = 0;
  // Stops at the first packet that has frames, or after 200 rounds, about two seconds of waiting.
  for (int i = 0; i < 200 && frames == 0; ++i) {
    (*ka)->top_up();
    // An error and an empty result differ: the error fails the test, while an empty result means
    // that no packet is ready yet.
    auto p = (*lb)->next_packet();
    ASSERT_TRUE(p) << p.error();
    if (*p) {
      // The packet is counted and then handed back with its own frame count before the next one is
      // asked for.
      frames += (*p)->frames;
      (*lb)->release((*p)->frames);
    } else {
      ::Sleep(10);
    }
  }
  EXPECT_GT(frames, 0u) << "a playing endpoint gives loopback packets";
  (*lb)->stop();
  (*ka)->stop();
}

// Every path through the platform layer gives back the handles it took: a path that keeps
// one would add one per round. The first two rounds load DLLs and start the audio driver's
// own threads; after them the count may still move by a handle or two that Wine's audio
// threads open and close on their own, so ten rounds must add fewer than five.
TEST(WinResources, HandlesAreReleasedOnEveryPath) {
  // One pass over the paths that succeed and those that fail. An ASSERT in here leaves the lambda
  // and not the test, so the later rounds still run.
  const auto round = [] {
    platform::Command ok = platform::hidden_command(utf8(test_dir() / "echo_args.exe"));
    ok.args = {"a b", "c"};
    (void)platform::run_to_completion(ok, true, true);
    (void)platform::run_to_completion(platform::hidden_command("ekr-no-such-program"), true, false);
    {
      auto log = platform::create_truncated(utf8(fs::temp_directory_path() / "ekr-h.log"));
      ASSERT_TRUE(log);
      ::SetEnvironmentVariableW(L"FAKE_IGNORE_Q", L"1");
      platform::Command rec = platform::hidden_command(utf8(test_dir() / "ffmpeg.exe"));
      rec.args = {"-i", "desktop", "-c:v", "libx264", "-y", "NUL"};
      auto child = platform::spawn_with_stdin_pipe(rec, *log);
      ::SetEnvironmentVariableW(L"FAKE_IGNORE_Q", nullptr);
      ASSERT_TRUE(child);
      // Left running: the Child's destructor must end it and let go of it.
    }
    {
      auto pipe = platform::create_pipe(ffargs::windows_pipe_name(platform::process_id(), 990));
      ASSERT_TRUE(pipe);
      // The flag is set from the start, so the wait ends without a client and the path that gives
      // up is the one measured.
      std::atomic<bool> stop{true};
      EXPECT_EQ((*pipe)->wait_for_client(stop), platform::ConnectResult::Stopped);
    }
    (void)platform::probe_mix_format("");
    (void)platform::probe_mix_format("no such endpoint");
    (void)platform::read_render_endpoints();
    (void)platform::read_monitors();
    if (auto ka = platform::open_keepalive("")) (*ka)->stop();
    (void)platform::open_loopback("");
  };
  // GetProcessHandleCount is not implemented everywhere (Wine): count the handle values
  // that name an open handle instead.
  const auto open_handles = [] {
    std::size_t n = 0;
    // Handle values are multiples of four, so the scan steps by 4 and tries each value below
    // 0x10000. GetHandleInformation fails for a value that names no open handle, and those are not
    // counted.
    for (uintptr_t v = 4; v < 0x10000; v += 4) {
      DWORD flags = 0;
      if (::GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
    }
    return n;
  };
  round();
  round();
  const std::size_t before = open_handles();
  ASSERT_GT(before, 0u);
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) round();
  // With 200 handles before, up to 204 pass. A path that kept one handle per round would reach
  // 210.
  EXPECT_LT(open_handles(), before + kRounds / 2);
}

// The log folder lies under the user's profile, whose name may be outside the ANSI code
// page; the logger must still create and write its file there.
TEST(WinLogger, FolderNameOutsideTheAnsiCodePage) {
  // The name mixes Polish and Japanese letters, which no single ANSI code page of Windows covers
  // together. The escapes keep it independent of the encoding in which the source is read.
  const fs::path dir = fs::temp_directory_path() / L"ekr-\u0142\u00f3d\u017a-\u65e5\u672c";
  // A file left by an earlier run would satisfy the size check below, so the folder has to be gone
  // first.
  fs::remove_all(dir);
  ASSERT_TRUE(log::install(utf8(dir), false));
  log::info("start_recording: {}", "test");
  // The logger is taken down before the file is measured and the folder removed, since Windows may
  // refuse to delete a file that is still open.
  log::uninstall();
  EXPECT_GT(fs::file_size(dir / L"Ekranolog.log"), 0u);
  fs::remove_all(dir);
}

}  // namespace
