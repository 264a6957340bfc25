// Recordings through the controller on Windows, with the stand-in ffmpeg.exe beside the test
// program: encoder fallback, system audio through the named pipe, "q", and the stop limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"
#include "platform/windows/win_common.hpp"
#include "recording/controller.hpp"
#include "support/page_config.hpp"
#include "support/test_env.hpp"

namespace {

using namespace ekr;
namespace fs = std::filesystem;

std::string utf8(const fs::path& p) { return platform::win::narrow(p.wstring()); }

// A file that cannot be read gives an empty string, so a missing report fails the searches for its
// text.
std::string read(const fs::path& p) {
  auto r = platform::read_file(utf8(p));
  return r ? *r : std::string();
}

class WinRecording : public ::testing::Test {
 protected:
  test::TempDir home{"ekr-rec-"};
  fs::path out;
  fs::path log_dir;
  AppState state;

  void SetUp() override {
    out = home.path() / "nagrania";
    log_dir = home.path() / "logs";
    ASSERT_TRUE(log::install(utf8(log_dir), false));
  }
  // Runs after a failed assertion too, so a recorder that is still going is ended here. The log is
  // removed last, as stopping may still write to it.
  void TearDown() override {
    stop_all_for_exit(state);
    log::uninstall();
  }
  std::string config(bool system_audio) const {
    nlohmann::ordered_json c = test::page_config(utf8(out));
    c["audioSystem"] = system_audio;
    return c.dump();
  }
  std::string app_log() const { return read(log_dir / "Ekranolog.log"); }
};

TEST_F(WinRecording, FallsBackConnectsThePipeAndStopsOnQ) {
  // Three of the four encoders are made to fail, so the attempts 1/4 to 3/4 are logged as
  // unavailable and the fourth, libx264, records.
  test::ScopedEnv fail("FAKE_FAIL_CODECS", "h264_nvenc h264_amf h264_qsv");
  auto started = start_recording(state, config(true));
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->paths.size(), 1u);
  const std::string file = started->paths[0];
  // Let some audio (or silence) reach the stand-in before stopping.
  ::Sleep(300);
  auto stopped = stop_recording(state);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->paths, std::vector<std::string>{file});

  const std::string log = app_log();
  for (const char* k : {"(1/4)", "(2/4)", "(3/4)"})
    EXPECT_NE(log.find(std::string("niedostępny ") + k), std::string::npos) << k << "\n" << log;
  EXPECT_NE(log.find("nagrywam kodekiem libx264"), std::string::npos) << log;
  EXPECT_NE(log.find("audio::capture: FFmpeg połączył się z pipe'em"), std::string::npos) << log;

  const std::string report = read(file);
  // The number at the end of the pipe's name is left open, so the check covers just the part that
  // depends on this process.
  const std::string pipe =
      "\\\\.\\pipe\\ekranolog_audio_" + std::to_string(platform::process_id()) + "_";
  EXPECT_NE(report.find("arg " + pipe), std::string::npos) << report;
  EXPECT_NE(report.find("arg libx264\n"), std::string::npos) << report;
  // Captured packets, or silence where the device cannot be captured (Wine has no loopback):
  // either way bytes flowed through the pipe until the stop.
  EXPECT_EQ(report.find("audio_bytes 0\n"), std::string::npos) << report;
  EXPECT_NE(log.find("audio::capture: połączenie zakończone ("), std::string::npos) << log;
  // Without a started capture the user must hear of it twice, as a warning in the log and as one
  // in the result of the start.
  if (log.find("audio::capture: nagrywanie WASAPI uruchomione") == std::string::npos) {
    EXPECT_NE(log.find("[WARN] audio::capture:"), std::string::npos) << log;
    EXPECT_NE(started->warning.find("Nie można przechwycić dźwięku systemowego ("),
              std::string::npos)
        << started->warning;
  }
}

TEST_F(WinRecording, RecorderIgnoringQIsTerminatedAfterTheLimit) {
  // A limit of one second keeps the test short, as this recorder will use up all of it.
  state.stop_limit = std::chrono::seconds(1);
  test::ScopedEnv ignore("FAKE_IGNORE_Q", "1");
  auto started = start_recording(state, config(false));
  ASSERT_TRUE(started) << started.error();
  // Read while the recording is running, because the process is looked up by this id after the
  // stop.
  const int64_t pid = state.rec.processes.at(0).child.pid();
  auto stopped = stop_recording(state);
  ASSERT_FALSE(stopped);
  // Terminated before it wrote anything: its part stays in the recording's folder.
  const std::string folder = started->paths[0] + ".parts";
  EXPECT_EQ(stopped.error(),
            "FFmpeg nie zakończył zapisu w ciągu 2 minut od zatrzymania i został przerwany — plik "
            "może być uszkodzony/niemożliwy do odtworzenia: " +
                started->paths[0] + "\nNagranie " + started->paths[0] +
                " nie ma żadnego fragmentu do zapisania; folder " + folder +
                " został bez zmian.");
  EXPECT_NE(app_log().find("zabijam dla " + folder + "\\part_001.mkv"), std::string::npos);
  platform::win::UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // The id may be gone already, which also means that the recorder ended. If it opens, a wait of 0
  // ms just asks whether the process has finished.
  if (h.valid()) {
    EXPECT_EQ(::WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0) << "the recorder still runs";
  }
  EXPECT_FALSE(state.rec.recording);
}

}  // namespace
