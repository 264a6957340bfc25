#pragma once
// At "q" FFmpeg drops the sound it has read but not yet written. A recording's sound is
// filtered in one graph with its picture (see audio_output_args), so FFmpeg takes it in as
// it grabs, and the encoder's look-ahead no longer holds it back; but an FFmpeg that is
// behind the clock (a starved machine, an input it reads itself) may still have sound of
// before the click to write. Its statistics tell, and such a recording gets the time to
// write it before "q".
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
