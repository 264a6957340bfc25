#pragma once
// An encoder with look-ahead (libx264 at its slower presets, for instance) holds back the
// last second or more of video. FFmpeg reads audio only as far as the video it has written,
// and at "q" it drops the audio it has read but not yet written: without a pause before
// "q", a recording with sound loses the end of what was said before the stop. So before
// the stop, recordings with audio get the time to write out what they captured up to then.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "recording/ffmpeg_log.hpp"
#include "recording/launcher.hpp"

namespace ekr {

struct CatchUpLimits {
  // A slow encoder (one that cannot keep up with the picture) is far behind by the stop
  // and closes the gap only at its own speed; it is waited for as long as it gets on.
  std::chrono::milliseconds max_wait{30000};
  // Statistics come every half second; no change for this long means FFmpeg is not
  // getting anywhere (or does not print them) and waiting is pointless.
  std::chrono::milliseconds stall{3000};
  std::chrono::milliseconds poll{100};
};

struct CatchUpOutcome {
  std::chrono::milliseconds waited{0};
  bool waited_at_all = false;
  // Per process (same order): the seconds of sound captured before the call that FFmpeg
  // had not written when the wait ended; "q" makes it drop them.
  std::vector<double> sound_left_s;
};

// Waits, for all processes at once, until each recording with audio has written as far as
// it had captured when called, within the limits.
CatchUpOutcome let_encoders_catch_up(std::vector<RecordingProcess>& processes,
                                     const CatchUpLimits& limits);

}  // namespace ekr
