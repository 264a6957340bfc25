// The recording controller against stand-in FFmpeg processes: fallback, refusals,
// clean-up of failed starts, crashed and hanging recorders.
#include "recording/controller.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/display.hpp"
#include "sources/monitors.hpp"
#include "support/page_config.hpp"
#include "support/recording_home.hpp"
#include "support/stand_in_ffmpeg.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
namespace fs = std::filesystem;

// A configuration as the page sends it, with some keys replaced.
std::string config(const std::string& out_dir, const std::string& overrides = "") {
  nlohmann::ordered_json c = test::page_config(out_dir);
  // An override string starts with a comma, as in `,"fps":15`. The first character is cut off and
  // braces are added, giving `{"fps":15}`, whose keys then replace those of the page's
  // configuration. The empty default has to be skipped, because substr(1) on an empty string
  // throws.
  if (!overrides.empty()) c.update(nlohmann::ordered_json::parse("{" + overrides.substr(1) + "}"));
  return c.dump();
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not yet waited for still exists, so expecting false here also demands that the recorder was
// reaped.
bool alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

class Controller : public test::RecordingHome {
 protected:
  // Reads the real desktop on each call, so the per-screen tests scale with it or skip themselves
  // instead of assuming a fixed number of monitors.
  std::size_t monitor_count() const {
    return sources::monitor_infos(platform::read_monitors()).size();
  }
};

TEST_F(Controller, EncoderCheckSkipsWhatCannotOpenAndAFailureAtStartStillFallsThrough) {
  {
    // The inner scope limits this setting to the encoder check. The check sees two failing
    // encoders, and h264_qsv joins them only once the check's result is known.
    test::ScopedEnv fail("FAKE_FAIL_CODECS", "h264_nvenc h264_amf");
    state.encoders.start_background("ffmpeg");
    // Asked directly after the background check was started, with no wait in between, so the first
    // answer must already be complete. The set is sorted, which puts h264_amf before h264_nvenc
    // whatever the order of the attempts.
    EXPECT_EQ(state.encoders.unavailable("ffmpeg"),
              (std::set<std::string>{"h264_amf", "h264_nvenc"}));
  }
  // Quick Sync passed the check but fails when the recording starts.
  test::ScopedEnv fail("FAKE_FAIL_CODECS", "h264_nvenc h264_amf h264_qsv");
  auto started = start_recording(state, config(out.string()));
  ASSERT_TRUE(started) << started.error();
  const std::string log = app_log();
  // The candidate list is logged whole, before the skipping. The two encoders that failed the
  // check are still in it.
  EXPECT_NE(log.find(R"(: ["h264_nvenc", "h264_amf", "h264_qsv", "libx264"])"), std::string::npos)
      << log;
  EXPECT_NE(log.find("start_recording: pomijam kodeki, których FFmpeg nie otwiera na tym "
                     R"(komputerze: ["h264_nvenc", "h264_amf"])"),
            std::string::npos)
      << log;
  // Four candidates less the two skipped leave h264_qsv and libx264, so the failing one counts as
  // 1 of 2 and not as 3 of 4.
  EXPECT_NE(log.find("kodek h264_qsv niedostępny (1/2): FFmpeg zakończył się natychmiast (kod 1, "
                     "kodek h264_qsv)"),
            std::string::npos)
      << log;
  // An attempt that fails logs this text, so its absence shows that the skipped encoder was not
  // launched again.
  EXPECT_EQ(log.find("kodek h264_nvenc niedostępny"), std::string::npos) << log;
  EXPECT_NE(log.find("nagrywam kodekiem libx264 -> " + started->paths[0]), std::string::npos);
  EXPECT_TRUE(stop_recording(state));
}

TEST_F(Controller, HardwareEncodersFallBackToSoftwareThenStop) {
  test::ScopedEnv fail("FAKE_FAIL_CODECS", "h264_nvenc h264_amf h264_qsv");
  // What every view of the state (a page, the tray) is told, in order.
  std::mutex states_mutex;
  std::vector<nlohmann::json> states;
  // The text is parsed before the lock is taken, so the mutex covers only the filter and the
  // append. Events of other types are dropped; otherwise the exact sequence compared at the end
  // would depend on them.
  const auto spy = state.events.subscribe([&](const std::string& text) {
    auto event = nlohmann::json::parse(text);
    std::lock_guard lock(states_mutex);
    if (event["type"] == "state") states.push_back(std::move(event));
  });
  auto started = start_recording(state, config(out.string()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->status, "started");
  ASSERT_EQ(started->paths.size(), 1u);
  const std::string file = started->paths[0];
  EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(),
                               std::regex(R"(ekranolog_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)")))
      << file;
  EXPECT_EQ(fs::path(file).parent_path(), out);
  // FFmpeg writes the recording's first part; the stop joins the parts into the file.
  const std::string part = file + ".parts/part_001.mkv";

  const std::string log = app_log();
  // No encoder check is run in this test, so nothing is skipped: the three hardware encoders fail
  // one after another as 1, 2 and 3 of 4, and libx264 is the fourth.
  for (const char* k : {"(1/4)", "(2/4)", "(3/4)"}) {
    EXPECT_NE(log.find(std::string("niedostępny ") + k +
                       ": FFmpeg zakończył się natychmiast (kod 1, kodek "),
              std::string::npos)
        << k << "\n"
        << log;
  }
  EXPECT_NE(log.find(R"(kodeki do wypróbowania dla )" + part +
                     R"(: ["h264_nvenc", "h264_amf", "h264_qsv", "libx264"])"),
            std::string::npos);
  EXPECT_NE(log.find("nagrywam kodekiem libx264 -> " + part), std::string::npos);
  // The log file holds the last attempt only.
  EXPECT_EQ(test::read_text(log_dir / "ffmpeg.log"),
            "recording with libx264\nOutput #0, mp4, to '" + part + "':\n");

  // A second start leaves the running recording alone.
  const int64_t pid = state.rec.processes.at(0).child.pid();
  // The pid is noted before the refused start, so the next two lines can tell that the very same
  // process goes on and that no second one was added.
  EXPECT_EQ(start_recording(state, config(out.string())).error(), "Nagrywanie już trwa");
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(state.rec.processes.size(), 1u);

  // A pause ends the part's FFmpeg; the resume starts the next part with the encoder that
  // opened, without trying the hardware encoders again.
  const auto paused = toggle_pause(state);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_TRUE(paused->paused);
  EXPECT_FALSE(alive(pid));
  // While paused there is no process at all, yet the recording is still under way. An empty
  // process list therefore does not mean idle, and the start on the next line has to be refused
  // all the same.
  EXPECT_TRUE(state.rec.processes.empty());
  EXPECT_EQ(start_recording(state, config(out.string())).error(), "Nagrywanie już trwa");
  const auto resumed = toggle_pause(state);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_FALSE(resumed->paused);
  ASSERT_EQ(state.rec.processes.size(), 1u);
  const std::string second = file + ".parts/part_002.mkv";
  // Cuts off everything logged up to the first snapshot. Without this the search for "niedostępny"
  // below would find the three failures of the first start.
  const std::string after = app_log().substr(log.size());
  EXPECT_NE(after.find("nagrywam kodekiem libx264 -> " + second), std::string::npos) << after;
  EXPECT_EQ(after.find("niedostępny"), std::string::npos) << after;

  auto stopped = stop_recording(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "stopped");
  // The answer names the one final file that the start announced, although two parts were
  // recorded.
  EXPECT_EQ(stopped->paths, std::vector<std::string>{file});
  // Both parts' FFmpeg runs are in the file, and nothing of them is left beside it.
  const std::string joined = test::read_text(file);
  EXPECT_NE(joined.find(part), std::string::npos) << joined;
  EXPECT_NE(joined.find(second), std::string::npos) << joined;
  EXPECT_FALSE(fs::exists(file + ".parts"));
  EXPECT_TRUE(std::regex_search(
      app_log(), std::regex("FFmpeg zamknął się poprawnie dla .* \\(po \\d+\\.\\ds\\)")));
  EXPECT_FALSE(state.rec.recording);
  EXPECT_EQ(stop_recording(state).error(), "Nie trwa nagrywanie");
  EXPECT_NE(app_log().find("[WARN] stop_recording: nagrywanie nie trwało"), std::string::npos);

  // The refused start and stop changed nothing and told nothing.
  state.events.unsubscribe(spy);
  // The spy is removed before the collected events are read, as this loop and the checks after it
  // do not take states_mutex.
  std::vector<std::string> seen;
  for (const auto& e : states) seen.push_back(e["state"].get<std::string>());
  // One entry each for start, pause, resume and stop. The start was refused twice and the stop
  // once, and any event from those would make the list longer.
  EXPECT_EQ(seen, (std::vector<std::string>{"recording", "paused", "recording", "idle"}));
  // Must be an ASSERT: the lines below index up to states[3], which would be out of range if an
  // event were missing.
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0]["path"], file);
  EXPECT_EQ(states[1]["seconds"], paused->seconds);
  EXPECT_EQ(states[3]["paths"], nlohmann::json::array({file}));
  EXPECT_FALSE(states[3].contains("error"));
  // The state is shared, so its event is built while main_mutex is held. The lock comes last in
  // the test, after the calls that start, pause and stop.
  std::lock_guard lock(state.main_mutex);
  // Compared as text, so the order of the keys counts too. Asked for later, the idle state no
  // longer carries the paths that the stop's own event had.
  EXPECT_EQ(state_event(state).dump(), R"({"type":"state","state":"idle","seconds":0})");
}

TEST_F(Controller, EveryCandidateEndingEarlyGivesTheLastMessage) {
  // Only mpeg4 is made to fail. That the start fails as a whole shows that no other encoder steps
  // in for it.
  test::ScopedEnv fail("FAKE_FAIL_CODECS", "mpeg4");
  auto r = start_recording(state, config(out.string(), R"(,"codec":"mpeg4")"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "FFmpeg zakończył się natychmiast (kod 1, kodek mpeg4): Unknown encoder 'mpeg4'");
  EXPECT_NE(app_log().find("[ERROR] start_recording: wszystkie kodeki zawiodły: "),
            std::string::npos);
  EXPECT_NE(app_log().find("[ERROR] start_recording: nieudany start, sprzątam: "),
            std::string::npos);

  // The first setting still holds, so mpeg4 fails again, this time without printing anything. The
  // message then ends in a fixed "no details" text where FFmpeg's last line would be.
  test::ScopedEnv silent("FAKE_SILENT", "1");
  EXPECT_EQ(start_recording(state, config(out.string(), R"(,"codec":"mpeg4")")).error(),
            "FFmpeg zakończył się natychmiast (kod 1, kodek mpeg4): brak szczegółów");
  EXPECT_FALSE(state.rec.recording);
  EXPECT_TRUE(state.rec.processes.empty());
}

TEST_F(Controller, RefusalsBeforeAnythingStarts) {
  // This folder is missing on purpose: that it is still missing after two refusals shows that the
  // configuration is judged before the output folder is made.
  const fs::path fresh = home.path() / "nie-istnieje";
  EXPECT_EQ(
      start_recording(state, config(fresh.string(), R"(,"audioMic":true,"micDevice":"")")).error(),
      "Wybierz mikrofon do nagrywania.");
  // Well-formed JSON that is not a usable configuration. Only the start of the answer is compared,
  // since the rest holds the details of the failure.
  EXPECT_TRUE(
      start_recording(state, "{\"source\":1}").error().starts_with("Nieprawidłowa konfiguracja: "));
  EXPECT_FALSE(fs::exists(fresh));
  // The clean-up message belongs to starts that got under way and then failed; a refusal has
  // nothing to clean up.
  EXPECT_EQ(app_log().find("nieudany start"), std::string::npos);

  // PATH now leads only to a folder without an ffmpeg. This case comes last because the setting
  // stays for the rest of the test.
  test::ScopedEnv no_ffmpeg("PATH", home.str());
  EXPECT_EQ(start_recording(state, config(out.string())).error(),
            "FFmpeg nie znaleziony pod ścieżką: ffmpeg. Sprawdź instalację.");
  EXPECT_FALSE(state.rec.recording);
}

TEST_F(Controller, PerScreenLaunchFailureTerminatesTheEarlierOnes) {
  const std::size_t n = monitor_count();
  if (n < 2) GTEST_SKIP() << "needs a desktop with two or more monitors";
  // Monitor names count from 1, so with two monitors this is "_mon2.". Making the last one fail
  // means that the recorders of all the others are already running when the error comes.
  test::ScopedEnv fail("FAKE_FAIL_OUTPUT", "_mon" + std::to_string(n) + ".");
  std::vector<int64_t> pids;
  auto r = start_recording(state, config(out.string(), R"(,"perScreen":true)"));
  ASSERT_FALSE(r);
  // The failure depends on the output's name and not on the encoder, so every candidate fails for
  // that monitor and the answer comes from the last one, libx264.
  EXPECT_TRUE(r.error().starts_with(
      "FFmpeg zakończył się natychmiast (kod 1, kodek libx264): cannot open "))
      << r.error();
  EXPECT_FALSE(state.rec.recording);
  EXPECT_TRUE(state.rec.processes.empty());
  // The earlier monitors' recorders were started and then terminated.
  EXPECT_TRUE(fs::exists(log_dir / "ffmpeg_0.log"));
  // Logs count from 0, so this is the first monitor's. It still shows the first candidate: the
  // fallback on the last monitor did not restart the earlier recorder with another encoder.
  EXPECT_TRUE(test::read_text(log_dir / "ffmpeg_0.log").starts_with("recording with h264_nvenc\n"));

  // An empty value overrides the failing name, which is still in scope, so the second half of the
  // test runs with working recorders.
  test::ScopedEnv ok("FAKE_FAIL_OUTPUT", "");
  auto again = start_recording(state, config(out.string(), R"(,"perScreen":true)"));
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->paths.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(again->paths[i].ends_with("_mon" + std::to_string(i + 1) + ".mp4"))
        << again->paths[i];
    pids.push_back(state.rec.processes[i].child.pid());
  }
  EXPECT_EQ(again->paths.front(), again->paths[0]);
  auto stopped = stop_recording(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->paths, again->paths);
  // Holds only if each recorder was both ended and waited for before the stop returned.
  for (auto pid : pids) EXPECT_FALSE(alive(pid));
}

TEST_F(Controller, RecorderKilledMidRecordingFailsTheStopWithItsLogTail) {
  auto r = start_recording(state, config(out.string()));
  ASSERT_TRUE(r) << r.error();
  ::kill(static_cast<pid_t>(state.rec.processes.at(0).child.pid()), SIGKILL);
  auto stopped = stop_recording(state);
  ASSERT_FALSE(stopped);
  // The part written until FFmpeg died is still joined into the file.
  const std::string part = r->paths[0] + ".parts/part_001.mkv";
  // The message has three pieces: the final file, the tail of FFmpeg's log, and a last line saying
  // what was saved. The log's lines name the part, because that is what FFmpeg was writing, while
  // the user is told the final path.
  EXPECT_EQ(stopped.error(), "FFmpeg zakończył się z błędem: " + r->paths[0] +
                                 ": recording with h264_nvenc\nOutput #0, mp4, to '" + part +
                                 "':\nZapisano: " + r->paths[0]);
  EXPECT_NE(app_log().find("[ERROR] stop_recording: FFmpeg zakończył się z błędem dla " + part),
            std::string::npos);
  EXPECT_FALSE(state.rec.recording);
  EXPECT_EQ(toggle_pause(state).error(), "Nie trwa nagrywanie");
  // A stop that failed must still leave the state idle, so the next recording can start.
  EXPECT_TRUE(start_recording(state, config(out.string())));
}

TEST_F(Controller, RecordersIgnoringQAreTerminatedAfterTheLimit) {
  // Shortens the wait for FFmpeg to react to the stop request. The expected texts below still say
  // 2 minutes and 120 s, so they do not follow this value.
  state.stop_limit = std::chrono::seconds(1);
  test::ScopedEnv ignore("FAKE_IGNORE_Q", "1");
  const bool two = monitor_count() >= 2;
  auto r = start_recording(state, config(out.string(), two ? R"(,"perScreen":true)" : ""));
  ASSERT_TRUE(r) << r.error();
  std::vector<int64_t> pids;
  for (auto& p : state.rec.processes) pids.push_back(p.child.pid());
  auto stopped = stop_recording(state);
  ASSERT_FALSE(stopped);
  // Recorders that had to be ended share one message, their files separated by ", ", and the same
  // list is repeated after "Zapisano: ".
  std::string listed = r->paths[0];
  if (two) listed += ", " + r->paths[1];
  EXPECT_EQ(stopped.error(),
            "FFmpeg nie zakończył zapisu w ciągu 2 minut od zatrzymania i został przerwany — plik "
            "może być uszkodzony/niemożliwy do odtworzenia: " +
                listed + "\nZapisano: " + listed);
  EXPECT_NE(app_log().find("[ERROR] stop_recording: FFmpeg nie odpowiedział po 120s, zabijam dla " +
                           r->paths[0] + ".parts/part_001.mkv — plik może być uszkodzony"),
            std::string::npos);
  for (auto pid : pids) EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(state.rec.recording);
}

TEST_F(Controller, SlowOrHangingEncoderStillFallsBack) {
  using namespace std::chrono_literals;
  state.launch.ready_limit = 1500ms;
  struct Case {
    const char* name;
    const char* nvenc;  // what the stand-in does when asked for h264_nvenc
    const char* logged;
  } cases[] = {
      {"gives up after the fixed check", "sleep 1; echo 'no device' >&2; exit 1",
       "kodek h264_nvenc niedostępny (1/4): FFmpeg zakończył się natychmiast (kod 1, kodek "
       "h264_nvenc): no device"},
      // Opens its input, then never says it has opened its encoder: not taken for a
      // recording that has begun.
      {"hangs while opening", "echo 'Input #0, x11grab, from :0' >&2; exec sleep 60",
       "kodek h264_nvenc niedostępny (1/4): FFmpeg nie rozpoczął nagrywania w ciągu 1.5 s (kodek "
       "h264_nvenc): Input #0, x11grab, from :0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir slow;
    {
      std::ofstream f(slow.path() / "ffmpeg");
      f << "#!/usr/bin/env bash\n"
           "for a in \"$@\"; do [ \"$a\" = h264_nvenc ] && { "
        << c.nvenc << "; }; done\nexec " << (bin.path() / "ffmpeg").string() << " \"$@\"\n";
    }
    fs::permissions(slow.path() / "ffmpeg", fs::perms::owner_all);
    test::ScopedEnv p("PATH", test::path_before_system(slow.path()));
    const std::size_t seen = app_log().size();
    auto r = start_recording(state, config(out.string()));
    ASSERT_TRUE(r) << r.error();
    const std::string log = app_log().substr(seen);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // h264_amf is the candidate after h264_nvenc, and the wrapper lets it through, so the start
    // succeeds with it.
    EXPECT_NE(log.find("nagrywam kodekiem h264_amf"), std::string::npos) << log;
    ASSERT_TRUE(stop_recording(state));
  }
}

TEST_F(Controller, ARecorderThatNeverBeginsFailsTheStart) {
  using namespace std::chrono_literals;
  // An input that never opens (an audio server that accepts and never answers): every
  // candidate would wait alike, so the first one ends the start with an error.
  test::ScopedEnv never("FAKE_NEVER_READY", "1");
  state.launch.ready_limit = 1500ms;
  const std::size_t seen = app_log().size();
  auto r = start_recording(state, config(out.string()));
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the beginning, so this is a prefix check; the text
  // after the colon is left open.
  EXPECT_EQ(
      r.error().rfind("FFmpeg nie rozpoczął nagrywania w ciągu 1.5 s (kodek h264_nvenc): ", 0), 0u)
      << r.error();
  EXPECT_FALSE(state.rec.recording);
  EXPECT_TRUE(state.rec.processes.empty());
  // This is the difference from the hanging encoder above, which had reported an opened input
  // first: there the next encoder is tried, here the start ends without a second attempt.
  EXPECT_EQ(app_log().substr(seen).find("kodek h264_amf"), std::string::npos) << app_log();
}

TEST_F(Controller, ExitStopFinishesEveryRecorder) {
  auto r = start_recording(state, config(out.string()));
  ASSERT_TRUE(r) << r.error();
  const auto pid = state.rec.processes.at(0).child.pid();
  stop_all_for_exit(state);
  // Checked without any wait, so the call must return only after the recorder has ended and been
  // reaped.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(state.rec.recording);
  // The stand-in only logs this after it read "q" and ended normally.
  EXPECT_NE(test::read_text(log_dir / "ffmpeg.log").find("finished"), std::string::npos);
}

TEST_F(Controller, StopLetsARecordingWithAudioWriteOutWhatItCapturedFirst) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    const char* overrides;
    const char* lag;  // FFmpeg's written time behind its captured video
    bool frozen;      // the written time stops advancing
    // The most that the stop may spend waiting for the written time to catch up.
    milliseconds max_wait;
    double min_s, max_s;  // how long the stop may take
  };
  // Must outlive the cases, which keep only a pointer to its characters.
  const std::string mic = R"(,"audioMic":true,"micDevice":"Mikrofon")";
  // The time windows tell the outcomes apart. With a lag of 2 s the stop needs at least 2.0 s. The
  // stuck FFmpeg has a limit of 10 s but must be done within 5 s, so it is the standstill that
  // ends the wait. The last case has a limit of 1.5 s and must finish between 1.4 s and 3 s.
  const Case cases[] = {
      {"audio, encoder 2 s behind: waits until it caught up", mic.c_str(), "2", false, 10s, 2.0,
       6.0},
      {"no audio: nothing to lose, no wait", "", "2", false, 10s, 0.0, 1.5},
      {"audio, encoder keeping up: no wait", mic.c_str(), "0", false, 10s, 0.0, 1.5},
      {"audio, FFmpeg stuck: gives up once nothing moves", mic.c_str(), "2", true, 10s, 1.4, 5.0},
      // Catching up would take 3.5 s.
      {"audio, far behind: gives up at the limit", mic.c_str(), "3", false, 1500ms, 1.4, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the start, because a process gets its environment when it is launched.
    test::ScopedEnv lag("FAKE_STATS_LAG", c.lag);
    test::ScopedEnv frozen("FAKE_STATS_FROZEN", c.frozen ? "1" : "0");
    state.catch_up.max_wait = c.max_wait;
    auto r = start_recording(state, config(out.string(), c.overrides));
    ASSERT_TRUE(r) << r.error();
    // Long enough for a few statistics lines.
    std::this_thread::sleep_for(1500ms);
    const std::size_t logged = app_log().size();
    const auto t0 = steady_clock::now();
    auto stopped = stop_recording(state);
    const double took = duration<double>(steady_clock::now() - t0).count();
    // Giving up on the rest of the sound is still a successful stop; it shows in the warning and
    // not as an error.
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_GE(took, c.min_s);
    EXPECT_LT(took, c.max_s);
    // "q" still ends the recording normally.
    EXPECT_NE(test::read_text(stopped->paths.at(0)).find("q after"), std::string::npos);
    // A minimum above 1 s marks the cases that wait: 2.0 and twice 1.4. The two that give up log
    // this line as well; those with a minimum of 0.0 must not.
    EXPECT_EQ(app_log().substr(logged).find("dopisał zaległe") != std::string::npos, c.min_s > 1.0);
    // Sound given up on is not lost silently: the answer names the file and how much.
    const bool gave_up = std::string_view(c.name).find("gives up") != std::string_view::npos;
    // The expectation is taken from the case's name, so the words "gives up" are part of the test:
    // renaming a case can change what is checked.
    EXPECT_EQ(stopped->warning.find("brakuje ostatnich ") != std::string::npos, gave_up)
        << stopped->warning;
    if (gave_up) {
      EXPECT_NE(
          stopped->warning.find(std::filesystem::path(stopped->paths.at(0)).filename().string()),
          std::string::npos);
    }
  }

  // Quitting catches up the same way, and logs nothing of its own but the join.
  test::ScopedEnv lag("FAKE_STATS_LAG", "2");
  // The last case left the limit at 1.5 s, which is less than the 2 s lag needs.
  state.catch_up.max_wait = 10s;
  auto r = start_recording(state, config(out.string(), mic));
  ASSERT_TRUE(r) << r.error();
  const std::string file = r->paths.at(0);
  std::this_thread::sleep_for(1500ms);
  const std::string log_before = app_log();
  const auto t0 = steady_clock::now();
  stop_all_for_exit(state);
  EXPECT_GE(duration<double>(steady_clock::now() - t0).count(), 2.0);
  EXPECT_NE(test::read_text(file).find("q after"), std::string::npos);
  const std::string logged = app_log().substr(log_before.size());
  // regex_match has to cover the whole text, and [^\n]* cannot cross a line end, so exactly one
  // line is accepted: the INFO line of the join.
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\[[^\n]*\[INFO\] join: [^\n]*\n)"))) << logged;
}

}  // namespace

TEST_F(Controller, QuittingFinishesAStartUnderWayAndRefusesLaterOnes) {
  using namespace std::chrono;
  // A start still waiting for FFmpeg to say it has begun when quitting begins.
  test::ScopedEnv slow("FAKE_READY_AFTER", "1");
  state.launch.ready_limit = 5000ms;
  // Written by the starter thread and read only after the join, so it needs no lock. The initial
  // error makes the check fail if the thread never stored a result.
  std::expected<RecordResult, std::string> first = std::unexpected("not run");
  std::thread starter([&] { first = start_recording(state, config(out.string())); });
  const auto deadline = steady_clock::now() + 10s;
  // The log file is the sign that the recorder has been launched. Quitting any earlier could come
  // before the start, which would then be refused like the later one below. The deadline keeps a
  // failed launch from hanging the test.
  while (!fs::exists(log_dir / "ffmpeg.log") && steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  stop_all_for_exit(state);
  starter.join();
  ASSERT_TRUE(first) << first.error();
  // That start's recorder was asked to finish, not killed with the state.
  EXPECT_NE(test::read_text(log_dir / "ffmpeg.log").find("finished"), std::string::npos);
  EXPECT_FALSE(state.rec.recording);

  // A start queued behind the quit runs nothing.
  auto later = start_recording(state, config(out.string()));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Ekranolog jest zamykany — nagrywanie nie zostanie rozpoczęte");
  EXPECT_TRUE(state.rec.processes.empty());
}

TEST_F(Controller, ARecordingOfTheSameSecondGetsItsOwnName) {
  // Names the next few seconds would get are taken by earlier recordings.
  fs::create_directories(out);
  std::vector<fs::path> earlier;
  const std::time_t now = std::time(nullptr);
  // Takes the names of this second and the next four, so the start gets a taken name even if the
  // clock moves on a little before it chooses one.
  for (std::time_t t = now; t < now + 5; ++t) {
    char stem[64];
    std::strftime(stem, sizeof stem, "ekranolog_%Y-%m-%d_%H-%M-%S.mp4", std::localtime(&t));
    earlier.push_back(out / stem);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // recording starts.
    std::ofstream(earlier.back()) << "earlier";
  }
  auto r = start_recording(state, config(out.string()));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(stop_recording(state));
  EXPECT_TRUE(r->paths.at(0).ends_with("_2.mp4")) << r->paths.at(0);
  // The content is compared, not just the existence, so an earlier recording that was overwritten
  // would be noticed.
  for (const auto& p : earlier) EXPECT_EQ(test::read_text(p), "earlier") << p;
}

TEST_F(Controller, AMonitorPastTheListFailsTheStart) {
  const std::size_t n = monitor_count();
  auto r =
      start_recording(state, config(out.string(), R"(,"monitor":")" + std::to_string(n) + "\""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nie znaleziono monitora do nagrania: " + std::to_string(n + 1));
  EXPECT_TRUE(state.rec.processes.empty());
  // FFmpeg's log does not exist, so the start was refused before any recorder was launched.
  EXPECT_FALSE(fs::exists(log_dir / "ffmpeg.log"));
}

TEST_F(Controller, TypedFolderWithTildeIsUnderHome) {
  // Points the home folder at the test's own, so that "~" does not lead into the real one.
  test::ScopedEnv h("HOME", home.str());
  auto r = start_recording(state, config("~/nagrania-domowe"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(stop_recording(state));
  EXPECT_EQ(fs::path(r->paths.at(0)).parent_path(), home.path() / "nagrania-domowe");
  EXPECT_TRUE(fs::exists(r->paths.at(0)));
}

TEST_F(Controller, AudioPipeFailureLogsTheSystemsReason) {
  // The private folder for the pipes exists but is open to others, so it is refused.
  test::TempDir run;
  fs::create_directory(run.path() / "ekranolog");
  // Mode 755: the owner has full access, but group and others may read and enter, which is enough
  // for the folder to count as not private.
  fs::permissions(run.path() / "ekranolog", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  test::ScopedEnv xdg_run("XDG_RUNTIME_DIR", run.str());
  // The full reason names the folder. The program's log is expected to have all of it, while the
  // start's answer stops before the path.
  const std::string reason =
      "nie można utworzyć kolejki FIFO: " + run.str() + "/ekranolog: katalog nie jest prywatny";
  struct Case {
    const char* name;
    const char* overrides;
    const char* error;     // the start's answer; empty: it records
    std::string log_line;  // in the program's log
    const char* not_in_log;
  };
  const Case cases[] = {
      {"system sound: the start fails, the log has the reason", R"(,"audioSystem":true)",
       "Nie można uruchomić nagrywania dźwięku systemowego: nie można utworzyć kolejki FIFO",
       "Nie można uruchomić nagrywania dźwięku systemowego: " + reason, ""},
      // The test desktop's microphone, which the program would read itself: without the
      // pipe FFmpeg reads it, and nothing claims the system sound failed.
      {"microphone: FFmpeg reads it instead",
       R"(,"audioMic":true,"micDevice":"Wirtualny_mikrofon")", "",
       "start_recording: mikrofon ekr_mic przez FFmpeg: " + reason, "dźwięku systemowego"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged = app_log().size();
    auto r = start_recording(state, config(out.string(), c.overrides));
    // Looks at the first character: an empty text means that this case is expected to record. The
    // check of not_in_log below works the same way.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(stop_recording(state));
    }
    const std::string log = app_log().substr(logged);
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    if (*c.not_in_log) {
      EXPECT_EQ(log.find(c.not_in_log), std::string::npos) << log;
    }
  }
}

TEST_F(Controller, PatternSubFoldersAreMadeInsideTheOutputFolderAndThePreviewNamesTheFile) {
  // Neither ".." nor a leading "/" leads out of the output folder.
  const std::string cfg = config(
      out.string(), R"(,"codec":"mpeg4","fps":15,"filenamePattern":"/../{codec}/../{fps}/x")");
  // Asked before the recording exists, while the plain name is still free. That makes it
  // comparable with the file that the recording then gets.
  auto preview = preview_file_name(cfg);
  ASSERT_TRUE(preview) << preview.error();
  auto r = start_recording(state, cfg);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(stop_recording(state));
  // The ".." parts are dropped and not resolved: resolving "{codec}/.." would cancel the codec's
  // folder and leave only 15/x.mp4.
  const fs::path want = out / "mpeg4" / "15" / "x.mp4";
  EXPECT_EQ(fs::path(r->paths.at(0)), want);
  EXPECT_TRUE(fs::exists(want));
  EXPECT_EQ(fs::path((*preview)["path"].get<std::string>()), want);
  // The name is relative to the output folder and includes the sub-folders made by the pattern,
  // whereas "path" is the complete path.
  EXPECT_EQ((*preview)["name"], "mpeg4/15/x.mp4");
  // The next one must not overwrite it, and the preview says which name it gets instead.
  EXPECT_EQ((*preview_file_name(cfg))["name"], "mpeg4/15/x_2.mp4");
}
