#pragma once
// FFmpeg argument lists for a recording and a preview frame. Pure functions: both
// vocabularies (Windows gdigrab/dshow/named pipe and Linux x11grab/pulse/FIFO) are built and
// tested everywhere; the builders are named after the device they speak to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_api.hpp"
#include "platform/mix_format.hpp"
#include "platform/screen_cast.hpp"
#include "recording/record_config.hpp"

namespace ekr::ffargs {

using Args = std::vector<std::string>;

struct VideoInput {
  Args args;
  bool gpu_frames = false;  // frames arrive as GPU textures and need hwdownload
  // How the log names this capture: the device, with the options that tell two tries of one
  // recording apart ("gdigrab", "ddagrab=framerate=30:output_idx=1").
  std::string name;
  // Output options this input needs (the output's frame rate when the input's own says
  // nothing about it).
  Args output_args;
  // Flags for every scaler of the picture's filter graph (its "sws_flags=…;" head), the one
  // FFmpeg puts in to reach the encoder's pixel format among them; empty keeps FFmpeg's own.
  std::string scaler_flags;
};

// What the FFmpeg at hand offers of what the argument lists below ask for. Versions before
// these lack them: NVENC's p1…p7 presets came with FFmpeg 4.3 (older ones take the names
// fast, medium, slow), the ddagrab source with 6.0. Everything else the lists use is in 4.1.
struct FfmpegFeatures {
  bool nvenc_numbered_presets = true;
  bool ddagrab = true;
  bool operator==(const FfmpegFeatures&) const = default;
};

// Read from FFmpeg's "-version" output: the library lines (libavcodec 58.91 is 4.3,
// libavfilter 9.3 is 6.0), which every build prints, git snapshots included; else the
// release number in the first line. Output that tells neither (a stand-in, no FFmpeg)
// counts as a current FFmpeg, so the lists stay as they are.
FfmpegFeatures ffmpeg_features(std::string_view version_output);

struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// gdigrab for desktop, rectangle, region and window title; lavfi ddagrab by monitor index.
VideoInput gdigrab_video_input(const RecordConfig& cfg, std::optional<std::size_t> monitor_index);

// The gdigrab inputs to try in order. A monitor chosen by index is tried through desktop
// duplication first and then as that monitor's gdigrab rectangle (from `monitors`, the
// live monitor list): ddagrab needs a GPU that offers desktop duplication. A region inside
// one monitor is tried through it too, then as gdigrab's region. An FFmpeg without ddagrab
// gets the gdigrab input alone, or nothing when the index is past the list. Every other
// choice has exactly one input.
std::vector<VideoInput> gdigrab_video_choices(const RecordConfig& cfg,
                                              std::optional<std::size_t> monitor_index,
                                              const std::vector<Rect>& monitors,
                                              const FfmpegFeatures& features = {});

// What the X11 vocabulary needs to know about the live desktop.
struct X11Facts {
  std::string display;                // e.g. ":0"
  std::vector<Rect> monitors;         // the monitor list, in list order
  std::optional<uint64_t> window_id;  // the window whose title is cfg.windowTitle, if found
};
// x11grab for desktop, a rectangle, a monitor (by index, resolved to its rectangle) and a
// window (by -window_id). Same rule order as the gdigrab vocabulary.
VideoInput x11grab_video_input(const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
                               const X11Facts& facts);

// The pixel layout of a screen cast as FFmpeg names it (bgr0, …).
std::string raw_pixel_format(platform::PixelLayout layout);
// A screen cast's frames read from a FIFO (Wayland): raw pictures framed as IVF, each with
// its own time stamp on the wall clock (as x11grab's), the size and pixel layout in the
// stream's header.
VideoInput screen_cast_video_input(uint32_t fps, const std::string& fifo_path);

std::vector<std::string> encoder_candidates(const RecordConfig& cfg);
// The picture's filters as one chain ("hwdownload,format=bgra,scale=1280:-2"), "" for none.
std::string video_filters(const RecordConfig& cfg, bool gpu_frames);
// The encoder and its quality, without the filters.
Args video_codec_args(const RecordConfig& cfg, std::string_view candidate,
                      const FfmpegFeatures& features = {});
// "-vf" with the filters when there are any, then video_codec_args.
Args encoder_args(const RecordConfig& cfg, std::string_view candidate, bool gpu_frames,
                  const FfmpegFeatures& features = {});

// "-f" value for raw samples in this format.
std::string raw_sample_format(const MixFormat& fmt);
Args system_audio_input_args(const MixFormat& fmt, const std::string& pipe_name);
Args dshow_microphone_input(const std::string& mic_device);
Args pulse_microphone_input(const std::string& pulse_source);
Args microphone_input_args(platform::CaptureApi api, const std::string& mic_source);
// The sound's part of a recording: nothing without sound; else one -filter_complex for the
// picture (its filters, `video_filters`, to [vout]) and the sound ([aout], both sources
// mixed), both mapped, then the sound's codec. The picture's filters are then not given to
// encoder_args ("-vf") as well. `scaler_flags` as VideoInput's.
Args audio_output_args(const RecordConfig& cfg, const std::string& video_filters,
                       const std::string& scaler_flags = {});

// The sound a recording takes in besides the picture.
struct AudioInputs {
  struct System {
    MixFormat format;
    std::string pipe_name;  // the named pipe or FIFO the capture writes to
  };
  std::optional<System> system;
  std::optional<std::string> microphone;  // the dshow device or pulse source
  // A microphone the program reads itself and feeds through a pipe, in place of the above.
  std::optional<System> microphone_pipe;
};

// One attempt's whole command line: the video input, system audio, the microphone, the
// encoder, the audio output, then "-y" and the file. The audio output maps inputs by their
// position, so this is the only place that order is written. With `push_url` the same
// encode also goes live to that udp:// URL (see live_push_output_args).
Args recording_args(platform::CaptureApi api, const RecordConfig& cfg, const VideoInput& video,
                    const AudioInputs& audio, std::string_view candidate,
                    const std::string& output_path, const FfmpegFeatures& features = {},
                    const std::optional<std::string>& push_url = std::nullopt);

// Encoder options while a recording is streamed live: a key frame every second, so a
// receiver that joins late waits no longer for a picture, and the encoder's low-latency
// tuning where it has one. They hold for the file as well: there is one encode.
Args live_push_encoder_args(std::string_view candidate, uint32_t fps);
// The output of a recording that is streamed live, in place of "-y" and the file: FFmpeg's
// tee writes the file as before and an MPEG-TS over UDP with the stream headers repeated at
// every key frame. A failing stream is dropped alone (onfail=ignore); a failing file still
// ends the recording.
Args live_push_output_args(const RecordConfig& cfg, const std::string& output_path,
                           const std::string& push_url);

// One frame of the monitor ("all" or a list index; anything else is the whole desktop),
// scaled small, into out_path. gdigrab takes the rectangle as offsets, x11grab in the input
// name ("display+X,Y").
Args gdigrab_preview_args(const std::string& monitor, const std::vector<Rect>& monitors,
                          const std::string& out_path);
Args x11grab_preview_args(const std::string& monitor, const std::vector<Rect>& monitors,
                          const std::string& display, const std::string& out_path);
// The same, of a region already fitted to the monitors.
Args gdigrab_preview_args(const Rect& region, const std::string& out_path);
Args x11grab_preview_args(const Rect& region, const std::string& display,
                          const std::string& out_path);
// One raw frame in a file (a screen cast's, rows packed, 4 bytes a pixel), scaled as the
// other previews into out_path.
Args raw_frame_preview_args(uint32_t width, uint32_t height, platform::PixelLayout layout,
                            const std::string& frame_path, const std::string& out_path);

// ["a", "b"] as written in the launcher's log line.
std::string format_candidate_list(const std::vector<std::string>& names);

// \\.\pipe\ekranolog_audio_<pid>_<n>
std::string windows_pipe_name(uint32_t pid, uint64_t counter);
// ekranolog_audio_<pid>_<n>, the FIFO's file name inside the private runtime folder.
std::string fifo_file_name(uint32_t pid, uint64_t counter);
// ekranolog_video_<pid>_<n>, the screen cast's FIFO in the same folder.
std::string video_fifo_file_name(uint32_t pid, uint64_t counter);

}  // namespace ekr::ffargs
