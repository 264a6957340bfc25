#pragma once
// An encoder with look-ahead (libx264 at its slower presets, for instance) holds back the
// last second or more of video. FFmpeg reads audio only as far as the video it has written,
// and at "q" it drops the audio it has read but not yet written: without a pause before
// "q", a recording with sound loses the end of what was said before the stop. So before
// the stop, recordings with audio get the time to write out what they captured up to then.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "recording/launcher.hpp"

namespace ekr {

// FFmpeg's latest statistics line: frames handed to the encoder, and the time written to
// the output ("time=", zero while it is "N/A").
struct FfmpegProgress {
  uint64_t frames = 0;
  double written_s = 0;
};
// From FFmpeg's standard-error log; nullopt when it has printed no statistics yet.
[[nodiscard]] std::optional<FfmpegProgress> last_progress(std::string_view log);

struct CatchUpLimits {
  std::chrono::milliseconds max_wait{5000};
  // Statistics come every half second; no change for this long means FFmpeg is not
  // getting anywhere (or does not print them) and waiting is pointless.
  std::chrono::milliseconds stall{1500};
  std::chrono::milliseconds poll{100};
};

// Waits, for all processes at once, until each recording with audio has written as far as
// it had captured when called, within the limits. Returns how long it waited, or nullopt
// when no recording had anything to catch up.
std::optional<std::chrono::milliseconds> let_encoders_catch_up(
    std::vector<RecordingProcess>& processes, const CatchUpLimits& limits);

}  // namespace ekr
