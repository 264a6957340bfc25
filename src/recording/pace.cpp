#include "recording/pace.hpp"

#include <algorithm>

namespace ekr {

namespace {
// FFmpeg prints its statistics every half second and the watch reads them as often, so the
// instant a line is seen is up to that much after it was printed.
constexpr double kReadLag = 0.5;
}  // namespace

std::optional<double> frames_lost_share(const FfmpegProgress& p, uint32_t fps) {
  if (fps == 0 || p.written_s <= 0) return std::nullopt;
  const double asked = p.written_s * fps;
  const double distinct = static_cast<double>(p.frames > p.dup ? p.frames - p.dup : 0);
  return std::clamp(1.0 - distinct / asked, 0.0, 1.0);
}

bool PaceWatch::observe(const FfmpegProgress& p, uint32_t fps, Clock::time_point now,
                        const PaceLimits& limits) {
  if (fps == 0) return false;
  const uint64_t distinct = p.frames > p.dup ? p.frames - p.dup : 0;
  // A line seen again says nothing new; its time is when it was first seen.
  if (samples_.empty() || p.written_s != samples_.back().written_s ||
      distinct != samples_.back().distinct)
    samples_.push_back({now, p.written_s, distinct});
  // The clock runs on while FFmpeg prints nothing new: that is the slowest encoder of all.
  const auto clock_since = [&](const Sample& s) {
    return std::chrono::duration<double>(now - s.at).count();
  };
  const double window = std::chrono::duration<double>(limits.window).count();
  while (samples_.size() > 2 && clock_since(samples_[1]) >= window) samples_.pop_front();
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  if (clock_since(first) < window) return false;
  // Each end's instant may be late by up to a read period: the encoder is given that benefit.
  const double clock_s = clock_since(first) - kReadLag;
  const double frames =
      static_cast<double>(last.distinct - std::min(first.distinct, last.distinct));
  const double written_s = last.written_s - first.written_s;
  if (first.written_s > 0 && written_s > 0) {
    // Once FFmpeg writes, its own time line is exact: the frames it holds per second of it,
    // and how that time keeps up with the clock.
    kept_ = frames / (written_s * fps);
    speed_ = written_s / clock_s;
  } else {
    // Nothing written yet (an encoder's look-ahead still filling) or nothing more: the frames
    // it takes in per second of the clock.
    kept_ = frames / (clock_s * fps);
    speed_ = kept_;
  }
  return kept_ < limits.least_kept || speed_ < limits.least_speed;
}

}  // namespace ekr
