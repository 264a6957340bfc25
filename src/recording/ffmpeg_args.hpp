#pragma once
// FFmpeg argument lists for a recording. Pure functions: both vocabularies (Windows
// gdigrab/dshow/named pipe and Linux x11grab/pulse/FIFO) are built and tested everywhere.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mix_format.hpp"
#include "recording/record_config.hpp"

namespace ekr::ffargs {

using Args = std::vector<std::string>;

struct VideoInput {
  Args args;
  bool gpu_frames = false;  // frames arrive as GPU textures and need hwdownload
};

struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// Windows: gdigrab for desktop, rectangle and window title; lavfi ddagrab by monitor index.
VideoInput video_input_args(const RecordConfig& cfg, std::optional<std::size_t> monitor_index);

// The Windows inputs to try in order. A monitor chosen by index is tried through desktop
// duplication first and then as that monitor's gdigrab rectangle (from `monitors`, the
// live monitor list): FFmpeg before 6.0 has no ddagrab, and it needs a GPU that offers
// desktop duplication. Every other choice has exactly one input.
std::vector<VideoInput> video_input_choices(const RecordConfig& cfg,
                                            std::optional<std::size_t> monitor_index,
                                            const std::vector<Rect>& monitors);

// What the X11 vocabulary needs to know about the live desktop.
struct X11Facts {
  std::string display;                // e.g. ":0"
  std::vector<Rect> monitors;         // the monitor list, in list order
  std::optional<uint64_t> window_id;  // the window whose title is cfg.windowTitle, if found
};
// Linux/X11: x11grab for desktop, a rectangle, a monitor (by index, resolved to its
// rectangle) and a window (by -window_id). Same rule order as the Windows vocabulary.
VideoInput video_input_args_x11(const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
                                const X11Facts& facts);

std::vector<std::string> encoder_candidates(const RecordConfig& cfg);
Args encoder_args(const RecordConfig& cfg, std::string_view candidate, bool gpu_frames);

// "-f" value for raw samples in this format.
std::string raw_sample_format(const MixFormat& fmt);
Args system_audio_input_args(const MixFormat& fmt, const std::string& pipe_name);
Args microphone_input_args(const std::string& mic_device);          // dshow
Args microphone_input_args_pulse(const std::string& pulse_source);  // pulse
Args audio_output_args(const RecordConfig& cfg);

// ["a", "b"] as written in the launcher's log line.
std::string format_candidate_list(const std::vector<std::string>& names);

// \\.\pipe\ekranolog_audio_<pid>_<n>
std::string windows_pipe_name(uint32_t pid, uint64_t counter);
// ekranolog_audio_<pid>_<n>, the FIFO's file name inside the private runtime folder.
std::string fifo_file_name(uint32_t pid, uint64_t counter);

}  // namespace ekr::ffargs
