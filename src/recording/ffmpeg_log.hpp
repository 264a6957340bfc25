#pragma once
// What a recording's FFmpeg log tells: how far FFmpeg got opening its inputs and output,
// and the last lines to show when it failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "recording/ffmpeg_args.hpp"

namespace ekr {

// Last three lines of a log's text; a bare "\r" ends a line there too.
std::string log_lines_tail(std::string text);
// log_lines_tail of a log file; "" when it cannot be read or is not valid UTF-8.
std::string log_tail(const std::string& path);

// FFmpeg prints "Input #0" once it has opened the video input.
bool video_input_opened(const std::string& log_path);
// FFmpeg prints "Input #N" as it opens each input (each "-i" of `args`), all of them before
// any encoder.
bool inputs_opened(const std::string& log_path, const ffargs::Args& args);
// The "start:" FFmpeg reports for input `index` once it has opened it, in seconds. The
// screen grabbers stamp frames with the wall clock, so for them it is the wall-clock time
// of the first frame.
std::optional<double> input_start_seconds(std::string_view log, int index);

// FFmpeg's latest statistics line: frames handed to the encoder, and the time written to
// the output ("time=", zero while it is "N/A"); at a constant frame rate also the frames
// repeated to fill gaps and those dropped for coming too close ("dup=", "drop=").
struct FfmpegProgress {
  uint64_t frames = 0;
  double written_s = 0;
  uint64_t dup = 0;
  uint64_t drop = 0;
};
// From FFmpeg's standard-error log; nullopt when it has printed no statistics yet.
[[nodiscard]] std::optional<FfmpegProgress> last_progress(std::string_view log);

// FFmpeg describes its output ("Output #0") only once every encoder of it has opened.
bool ffmpeg_ready(const std::string& log_path);

}  // namespace ekr
