#pragma once
// Whether FFmpeg's encoder keeps up with the capture. A grabber whose encoder is too slow
// does not wait: it grabs when FFmpeg next asks, so the frames between are never taken and
// the file plays choppy (or, at a constant frame rate, shows repeats), while FFmpeg goes on
// without an error. Its statistics tell: fewer distinct frames than the time written asks
// for, or written time falling behind the clock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "recording/ffmpeg_log.hpp"

namespace ekr {

inline constexpr const char* kEncoderBehindWarning =
    "Koder nie nadąża: nagranie traci klatki. Wybierz niższą rozdzielczość, liczbę klatek lub "
    "jakość.";

// The share of the frames the written time asks for that are not distinct frames of the
// picture (missing, or repeats standing in for them), from 0 to 1; nullopt before anything
// is written.
[[nodiscard]] std::optional<double> frames_lost_share(const FfmpegProgress& p, uint32_t fps);

struct PaceLimits {
  // Judged over at least this much written time, and as much of the clock.
  std::chrono::milliseconds window{5000};
  // Below this share of frames kept, or of real-time speed, the encoder is behind.
  double least_kept = 0.9;
  double least_speed = 0.9;
};

// Fed FFmpeg's latest statistics each time the recording is checked.
class PaceWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Returns true when the latest window shows the encoder behind.
  bool observe(const FfmpegProgress& p, uint32_t fps, Clock::time_point now,
               const PaceLimits& limits);
  // The kept share and speed of the last window judged (for the log).
  [[nodiscard]] double kept() const { return kept_; }
  [[nodiscard]] double speed() const { return speed_; }

  bool warned = false;  // the user has been told

 private:
  struct Sample {
    Clock::time_point at;
    double written_s;
    uint64_t distinct;
  };
  std::deque<Sample> samples_;
  double kept_ = 1;
  double speed_ = 1;
};

}  // namespace ekr
