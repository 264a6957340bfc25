/*
 * Runs the log against a real file in a temporary folder and reads that file back. Install opens
 * the log, the write functions add lines, and uninstall ends it. The log is process-wide state, so
 * each test has to leave it uninstalled for the next, which the fixture does even after a failed
 * assertion.
 */
#include "app/logger.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/test_env.hpp"

namespace {

using namespace ekr;

class Logger : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file() const { return dir.path() / "Ekranolog.log"; }
  void TearDown() override { log::uninstall(); }
};

TEST_F(Logger, LineFormatLevelsTargetsInUtc) {
  test::ScopedEnv tz("TZ", "Asia/Tokyo");  // UTC+9 all year
  // Makes the C library take up the new TZ; a stamp in local time would then be nine hours off and
  // miss the hour check.
  tzset();
  ASSERT_TRUE(log::install(dir.str(), false));
  log::info("start_recording: {}", "ąę");
  log::warn("w");
  log::error("e");
  log::write("app_lib::audio", spdlog::level::info, "audio::capture: x");
  log::write("app_lib", spdlog::level::debug, "hidden debug");
  spdlog::get("app_lib")->trace("hidden trace");
  // Read after the writes, so the logged hour may be one behind: 23 logged and 0 now gives (23 +
  // 1) % 24 = 0.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);

  const std::string text = test::read_text(file());
  const std::regex line(
      R"(\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([a-z_:]+)\]\[(INFO|WARN|ERROR)\] (.*))");
  std::vector<std::string> targets, levels, messages;
  int hour = -1;
  for (const auto& l : std::vector<std::string>{[&] {
         std::vector<std::string> v;
         std::stringstream ss(text);
         for (std::string s; std::getline(ss, s);) v.push_back(s);
         return v;
       }()}) {
    std::smatch m;
    // The whole line must match, so a debug or trace line that got through would fail here: the
    // pattern accepts three levels only.
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    hour = std::stoi(m[4]);
    targets.push_back(m[7]);
    levels.push_back(m[8]);
    messages.push_back(m[9]);
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"start_recording: ąę", "w", "e", "audio::capture: x"}));
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "WARN", "ERROR", "INFO"}));
  EXPECT_EQ(targets, (std::vector<std::string>{"app_lib", "app_lib", "app_lib", "app_lib::audio"}));
  // Within the same hour as UTC now (allow the hour to turn over during the test).
  EXPECT_TRUE(hour == utc.tm_hour || (hour + 1) % 24 == utc.tm_hour)
      << hour << " vs " << utc.tm_hour;
}

TEST_F(Logger, SizeLimitAtOpenAndBeforeWrites) {
  const auto limit = log::kMaxLogFileBytes;
  // Exactly at the limit when opened: started afresh.
  { std::ofstream(file(), std::ios::binary) << std::string(limit, 'x'); }
  ASSERT_TRUE(log::install(dir.str(), false));
  EXPECT_EQ(std::filesystem::file_size(file()), 0u);
  log::uninstall();

  // One byte below: kept at open, replaced by the first write that would pass the limit.
  { std::ofstream(file(), std::ios::binary | std::ios::trunc) << std::string(limit - 1, 'x'); }
  ASSERT_TRUE(log::install(dir.str(), false));
  EXPECT_EQ(std::filesystem::file_size(file()), limit - 1);
  log::info("after");
  const std::string text = test::read_text(file());
  // A leading bracket and fewer than 200 bytes show that the x filler is gone, not merely followed
  // by the new line.
  EXPECT_TRUE(text.starts_with("[")) << text.substr(0, 20);
  EXPECT_NE(text.find("after"), std::string::npos);
  EXPECT_LT(text.size(), 200u);
}

TEST_F(Logger, FolderThatCannotBeCreatedFails) {
  { std::ofstream(dir.path() / "plik") << "x"; }
  // A regular file stands where the parent folder should be; install has to return false.
  EXPECT_FALSE(log::install((dir.path() / "plik" / "logs").string(), false));
}

}  // namespace
