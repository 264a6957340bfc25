// Telling an encoder that keeps up from one that loses frames, from FFmpeg's statistics as
// the recording watch reads them twice a second.
#include "recording/pace.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>

namespace {

using ekr::FfmpegProgress;
using ekr::frames_lost_share;
using ekr::PaceLimits;
using ekr::PaceWatch;

// FFmpeg's statistics `t` seconds after its start.
using Stats = std::function<FfmpegProgress(double t)>;

FfmpegProgress at(double frames, double written_s, double dup = 0) {
  return {static_cast<uint64_t>(frames), written_s, static_cast<uint64_t>(dup), 0};
}

// The first instant the watch finds the encoder behind, reading every half second with
// the given delay after FFmpeg printed (it prints every half second too).
std::optional<double> first_behind(const Stats& stats, double read_delay, double until = 15) {
  PaceWatch w;
  const auto origin = PaceWatch::Clock::now();
  for (double t = 0.5; t <= until; t += 0.5) {
    const double printed = std::floor((t - read_delay) / 0.5) * 0.5;
    const auto now = origin + std::chrono::duration_cast<PaceWatch::Clock::duration>(
                                  std::chrono::duration<double>(t));
    if (w.observe(stats(std::max(printed, 0.0)), 30, now, PaceLimits{})) return t;
  }
  return std::nullopt;
}

TEST(PaceTest, BehindIsToldOnlyWhenFramesAreLostOrTheWritingLags) {
  struct Case {
    const char* what;
    Stats stats;
    bool behind;
  };
  const Case cases[] = {
      {"keeps up", [](double t) { return at(30 * t, t); }, false},
      // libx264's look-ahead: nothing written for 1.5 s, then in step.
      {"keeps up after a look-ahead", [](double t) { return at(30 * t, std::max(t - 1.5, 0.0)); },
       false},
      // A constant frame rate's repeats and drops for a grab now and then a little late.
      {"keeps up with a little jitter", [](double t) { return at(30 * t, t, t / 2); }, false},
      // Grabbed when FFmpeg asks: the time line runs on, the frames between are missing.
      {"frames missing", [](double t) { return at(18 * t, t); }, true},
      {"repeats in place of frames", [](double t) { return at(30 * t, t, 12 * t); }, true},
      {"writing lags the clock", [](double t) { return at(30 * 0.7 * t, 0.7 * t); }, true},
      // A slow encoder's look-ahead takes long to fill: nothing written, frames trickle in.
      {"nothing written, frames trickle in", [](double t) { return at(4 * t, 0); }, true},
      {"stalled", [](double t) { return at(30 * std::min(t, 3.0), std::min(t, 3.0)); }, true},
  };
  for (const auto& c : cases) {
    for (const double delay : {0.0, 0.25, 0.49}) {
      SCOPED_TRACE(std::string(c.what) + ", read " + std::to_string(delay) + " s late");
      const auto when = first_behind(c.stats, delay);
      EXPECT_EQ(when.has_value(), c.behind);
      // Judged over five seconds, told well within ten of the start.
      if (when) {
        EXPECT_GE(*when, 5.0);
        EXPECT_LE(*when, 9.0);
      }
    }
  }
}

TEST(PaceTest, TheShareLostCountsMissingFramesAndRepeats) {
  struct Case {
    const char* what;
    FfmpegProgress final_stats;
    std::optional<double> lost;
  };
  const Case cases[] = {
      {"all there", at(300, 10), 0.0},
      {"variable rate, frames missing", at(180, 10), 0.4},
      {"constant rate, repeats", at(300, 10, 90), 0.3},
      {"more frames than asked for", at(310, 10), 0.0},
      {"nothing written", at(12, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = frames_lost_share(c.final_stats, 30);
    ASSERT_EQ(got.has_value(), c.lost.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.lost, 1e-9);
    }
  }
}

}  // namespace
