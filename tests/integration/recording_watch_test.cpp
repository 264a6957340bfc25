// A recording that ends without a stop: the watcher notices, finishes it, tells the page
// and keeps the outcome for the next stop_recording. And a stop whose file is not finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/process_wide.hpp"
#include "recording/controller.hpp"
#include "support/page_config.hpp"
#include "support/recording_home.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string config(const std::string& out_dir) { return test::page_config(out_dir).dump(); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Collects what the back end pushes to the page.
class PageSpy {
 public:
  explicit PageSpy(AppState& state) : state_(state) {
    id_ = state.events.subscribe([this](const std::string& json) {
      std::lock_guard lock(m_);
      auto event = nlohmann::json::parse(json);
      // The state follows every change; the page is told why beside it.
      (event["type"] == "state" ? states_ : events_).push_back(std::move(event));
      cv_.notify_all();
    });
  }
  ~PageSpy() { state_.events.unsubscribe(id_); }
  PageSpy(const PageSpy&) = delete;
  PageSpy& operator=(const PageSpy&) = delete;

  // The events so far, after waiting (as a guard against a hang) for at least one.
  std::vector<nlohmann::json> wait_for_one() {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [this] { return !events_.empty(); });
    return events_;
  }
  // The state events so far, after waiting (as a guard against a hang) for `count`: the end's
  // state follows its "recording-ended" from the watcher's thread.
  std::vector<nlohmann::json> states(std::size_t count) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 20s, [&] { return states_.size() >= count; });
    return states_;
  }

 private:
  AppState& state_;
  uint64_t id_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> states_;
};

class RecordingWatch : public test::RecordingHome {
 protected:
  test::ScopedEnv no_floor{"EKRANOLOG_MIN_FREE_MB", "0"};

  void SetUp() override {
    platform::prepare_process();  // as the program does: a "q" to a dead FFmpeg is no signal
    RecordingHome::SetUp();
  }
  // Free space of the output folder's disk, in whole megabytes.
  uint64_t free_mb() const {
    struct statvfs v {};
    EXPECT_EQ(::statvfs(home.path().c_str(), &v), 0);
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize >> 20;
  }
};

TEST_F(RecordingWatch, RecordingsEndingWithoutAStopAreToldOnceAndAnsweredOnce) {
  struct Case {
    const char* name;
    const char* env_name;  // a stand-in behaviour, or the floor raised after the start
    const char* env_value;
    bool kill;             // the recorder is killed after the start
    std::string message;   // what the page is told, up to the file name
    const char* log_line;  // logged once, when the watcher steps in
  } cases[] = {
      {"killed", "FAKE_SILENT", "0", true, "FFmpeg zakończył się z błędem: ",
       "[ERROR] watch_recording: FFmpeg zakończył pracę bez polecenia (kod 137) dla "},
      {"disk full", "FAKE_WRITE_ERROR", "1", false,
       "FFmpeg zakończył się z błędem: ", "[ERROR] watch_recording: FFmpeg nie może zapisywać "},
      {"ended by itself", "FAKE_EXIT_AFTER", "1.5", false,
       "Nagrywanie przerwane: FFmpeg zakończył pracę przed zatrzymaniem. Zapisano: ",
       "[ERROR] watch_recording: FFmpeg zakończył pracę bez polecenia (kod 0) dla "},
      {"free space below the floor", "EKRANOLOG_MIN_FREE_MB", nullptr, false,
       "Nagrywanie zatrzymane: na dysku zostało mniej niż ", "[WARN] watch_recording: zostało "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageSpy page(state);
    std::optional<test::ScopedEnv> behaviour;
    if (c.env_value) behaviour.emplace(c.env_name, c.env_value);
    auto r = start_recording(state, config(out.string()));
    ASSERT_TRUE(r) << r.error();
    const std::string file = r->paths.at(0);
    if (c.kill) ::kill(static_cast<pid_t>(state.rec.processes.at(0).child.pid()), SIGKILL);
    if (!c.env_value) behaviour.emplace(c.env_name, std::to_string(free_mb() + 1024));

    const auto events = page.wait_for_one();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "recording-ended");
    const std::string message = events[0]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    {
      std::lock_guard lock(state.main_mutex);
      EXPECT_FALSE(state.rec.recording);
      EXPECT_TRUE(state.rec.processes.empty());
    }
    EXPECT_EQ(count(app_log(), c.log_line), 1u) << app_log();
    // Every view of the state (the tray, another page) hears of the start and of the end.
    const auto states = page.states(2);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0]["state"], "recording");
    EXPECT_EQ(states[0]["paths"], nlohmann::json::array({file}));
    EXPECT_EQ(states[1]["state"], "idle");
    EXPECT_EQ(states[1]["error"], message);

    // The outcome is the next stop's answer, once; the one after finds nothing running.
    auto stopped = stop_recording(state);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), message);
    EXPECT_EQ(stop_recording(state).error(), "Nie trwa nagrywanie");
  }
}

TEST_F(RecordingWatch, ANewStartForgetsAnEndThePageWasAlreadyToldOf) {
  PageSpy page(state);
  ASSERT_TRUE(start_recording(state, config(out.string())));
  ::kill(static_cast<pid_t>(state.rec.processes.at(0).child.pid()), SIGKILL);
  ASSERT_EQ(page.wait_for_one().size(), 1u);
  auto again = start_recording(state, config(out.string()));
  ASSERT_TRUE(again) << again.error();
  auto stopped = stop_recording(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->paths, again->paths);
}

TEST_F(RecordingWatch, AStopWhoseFileIsNotFinishedFails) {
  struct Case {
    const char* name;
    const char* env_name;
    const char* reason;
  } cases[] = {
      {"empty file", "FAKE_EMPTY_OUTPUT", "plik jest pusty"},
      // The watcher is kept from stepping in: a stop right after the start sees it first.
      {"write error in the log", "FAKE_WRITE_ERROR", "FFmpeg zgłosił błąd zapisu"},
  };
  state.watch.period = 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv behaviour(c.env_name, "1");
    auto r = start_recording(state, config(out.string()));
    ASSERT_TRUE(r) << r.error();
    const std::string file = r->paths.at(0) + ".parts/part_001.mkv";
    auto stopped = stop_recording(state);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(
        stopped.error().starts_with("FFmpeg zakończył się z błędem: " + r->paths.at(0) + ": "))
        << stopped.error();
    EXPECT_NE(app_log().find("[ERROR] stop_recording: zapis " + file + " nie powiódł się (" +
                             c.reason + ")"),
              std::string::npos)
        << app_log();
    EXPECT_EQ(app_log().find("FFmpeg zamknął się poprawnie dla " + file), std::string::npos);
  }
}

TEST_F(RecordingWatch, NoStartOnADiskAlreadyBelowTheFloor) {
  test::ScopedEnv floor("EKRANOLOG_MIN_FREE_MB", std::to_string(free_mb() + 1024));
  auto r = start_recording(state, config(out.string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("Za mało miejsca na dysku: w folderze " + out.string() + " zostało "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" MB wolnego miejsca.")) << r.error();
  EXPECT_FALSE(state.rec.recording);
  EXPECT_TRUE(state.rec.processes.empty());
}

}  // namespace
