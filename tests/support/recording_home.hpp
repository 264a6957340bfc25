#pragma once
// A recording back end in a private home, for tests on Linux: the stand-in FFmpeg first on
// PATH, the program's log in the home's log folder, every recording stopped at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/logger.hpp"
#include "recording/controller.hpp"
#include "support/stand_in_ffmpeg.hpp"
#include "support/test_env.hpp"

namespace ekr::test {

class RecordingHome : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;
  ScopedEnv xdg{"XDG_DATA_HOME", home.str()};
  ScopedEnv path{"PATH", path_before_system(bin.path())};
  AppState state;
  std::filesystem::path out;
  std::filesystem::path log_dir;

  void SetUp() override {
    put_stand_in_ffmpeg(bin.path());
    out = home.path() / "nagrania";
    log_dir = home.path() / "com.ekranolog.app" / "logs";
    ASSERT_TRUE(log::install(log_dir.string(), false));
  }
  void TearDown() override {
    stop_all_for_exit(state);
    log::uninstall();
  }
  [[nodiscard]] std::string app_log() const { return read_text(log_dir / "Ekranolog.log"); }
};

}  // namespace ekr::test
