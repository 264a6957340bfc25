/*
 * Pins the FFmpeg command lines for recordings, previews and live pushes by comparing them
 * argument by argument; no FFmpeg is run. A recording line is built in stages: the configuration
 * gives the encoder candidates, a builder for the capture method gives the video input, and
 * recording_args joins these with the sound inputs, the filter graph and the output. The tests
 * check the stages separately and also joined, so one changed option can fail several of them.
 * Expected lines are written as text and split on whitespace, with arguments that hold spaces
 * spliced in as their own elements.
 */
#include "recording/ffmpeg_args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ekr::ffargs {
namespace {

// "a b c" -> {"a", "b", "c"}; arguments that hold spaces are added separately.
Args words(const std::string& text) {
  Args out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Joins split text with literal one-element lists, which is how a window title or a device name
// with spaces stays one argument in an expected line.
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The shared starting point of the cases. Expected lines depend on these values: quality "high" is
// what gives "-preset p6" and "-cq 18" for NVENC. Fields not set here keep RecordConfig's
// defaults, and the cases rely on geometry being 0 and both sound sources being off.
RecordConfig base_config() {
  RecordConfig c;
  c.source = "screen";
  c.monitor = "all";
  c.format = "mp4";
  c.quality = "high";
  c.codec = "h264";
  c.resolution = "native";
  c.fps = 30;
  return c;
}

// The base configuration with some fields changed.
template <class Change>
RecordConfig with(Change change) {
  // Each call changes its own fresh copy, so one case cannot leak settings into the next.
  RecordConfig c = base_config();
  change(c);
  return c;
}

// In order: sample rate, channels, bits per sample, and whether samples are floating point. It
// shows up in expected lines as "-f f32le -ar 48000 -ac 2".
const MixFormat kFloatStereo48k{48000, 2, 32, true};
// A fixed process id keeps the pipe names predictable: with counter 0 the name ends in
// "ekranolog_audio_4242_0".
constexpr uint32_t kPid = 4242;

// One attempt as the launcher builds it, with the fixed stand-ins for the pipe and the file.
Args assemble(const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
              uint64_t pipe_counter, std::size_t candidate_no) {
  // The inputs are filled from the same flags that audio_output_args reads from the configuration.
  // The two have to agree, because the graph refers to [1:a] and [2:a] and each needs an input
  // behind it.
  AudioInputs audio;
  if (cfg.audioSystem) audio.system = {kFloatStereo48k, windows_pipe_name(kPid, pipe_counter)};
  if (cfg.audioMic) audio.microphone = cfg.micDevice;
  const auto candidates = encoder_candidates(cfg);
  // A wrong candidate number is reported here; at() below then throws instead of reading past the
  // end of the list.
  EXPECT_LT(candidate_no, candidates.size());
  return recording_args(platform::CaptureApi::Gdigrab, cfg, gdigrab_video_input(cfg, monitor_index),
                        audio, candidates.at(candidate_no), "O");
}

TEST(FfmpegArgsTest, WorkedExamplesMatchArgumentForArgument) {
  // One recording attempt. candidate_no is a position in encoder_candidates, so for H.264 number 0
  // is h264_nvenc, 1 is h264_amf and 3 is libx264. pipe_counter becomes the last number of the
  // pipe name.
  struct Case {
    const char* name;
    RecordConfig cfg;
    std::optional<std::size_t> monitor_index;
    uint64_t pipe_counter;
    std::size_t candidate_no;  // 0-based attempt
    Args expected;
  };
  std::vector<Case> cases;

  {  // 1. whole desktop, no audio, first attempt
    cases.push_back({"desktop", base_config(), std::nullopt, 0, 0,
                     words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop -c:v h264_nvenc "
                           "-preset p6 -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p -y O")});
  }
  {  // 2. one monitor left of the primary, system audio, fourth attempt
    // The index is absent and both sides of the rectangle are set, so gdigrab gets the rectangle;
    // monitorY is left alone and appears as "-offset_y 0". Because there is sound, the 720p scale
    // goes into -filter_complex rather than -vf.
    RecordConfig c = base_config();
    c.monitor = "1";
    c.monitorX = -1920;
    c.monitorW = 1920;
    c.monitorH = 1080;
    c.audioSystem = true;
    c.quality = "medium";
    c.resolution = "720p";
    cases.push_back(
        {"monitor rectangle + system audio", c, std::nullopt, 0, 3,
         words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1920 -offset_y 0 -video_size "
               "1920x1080 -i desktop -thread_queue_size 512 -probesize 32 -analyzeduration 0 -f "
               "f32le -ar 48000 -ac 2 -i "
               "\\\\.\\pipe\\ekranolog_audio_4242_0 -c:v libx264 -preset fast -crf 23 "
               "-pix_fmt yuv420p -filter_complex [0:v]scale=1280:-2[vout];[1:a]anull[aout] "
               "-map [vout] -map [aout] -c:a aac -b:a 128k -y O")});
  }
  {  // 3. window + microphone, WebM, low
    // WebM overrides the H.264 codec of the base configuration and leaves a single candidate,
    // libvpx-vp9, with libopus for the sound. Quality "low" gives "-cpu-used 8" and "-crf 35".
    RecordConfig c = base_config();
    c.source = "window";
    c.windowTitle = "Bez tytułu — Notatnik";
    c.audioMic = true;
    c.micDevice = "Mikrofon (USB Audio)";
    c.format = "webm";
    c.quality = "low";
    cases.push_back(
        {"window + microphone", c, std::nullopt, 0, 0,
         cat({words("-f gdigrab -framerate 30 -draw_mouse 0 -i"),
              {"title=Bez tytułu — Notatnik"},
              words("-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f dshow -i"),
              {"audio=Mikrofon (USB Audio)"},
              words("-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -tile-columns 3 "
                    "-lag-in-frames 0 -b:v 0 -crf 35 -filter_complex "
                    "[0:v]null[vout];[1:a]anull[aout] -map [vout] -map [aout] -c:a libopus "
                    "-b:a 128k -y O")})});
  }
  {  // 4. region, both audio sources, H.265, MKV
    // FFmpeg numbers inputs in the order they are given: picture 0, system sound 1, microphone 2.
    // The graph's labels depend on that order. Both sounds are made stereo, mixed into one track,
    // and encoded at 192k instead of the 128k used for a single source.
    RecordConfig c = base_config();
    c.source = "region";
    c.regionX = 10;
    c.regionY = 20;
    c.regionW = 300;
    c.regionH = 200;
    c.audioSystem = true;
    c.audioMic = true;
    c.micDevice = "Mikrofon (USB Audio)";
    c.codec = "h265";
    c.format = "mkv";
    cases.push_back(
        {"region + system audio + microphone", c, std::nullopt, 1, 0,
         cat({words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x 10 -offset_y 20 "
                    "-video_size 300x200 -i desktop -thread_queue_size 512 "
                    "-probesize 32 -analyzeduration 0 -f "
                    "f32le -ar 48000 -ac 2 -i \\\\.\\pipe\\ekranolog_audio_4242_1 "
                    "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f dshow -i"),
              {"audio=Mikrofon (USB Audio)"},
              words("-c:v hevc_nvenc -preset p6 -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p "
                    "-filter_complex "
                    "[0:v]null[vout];[1:a]aformat=channel_layouts=stereo[system];[2:a]aformat="
                    "channel_layouts=stereo[mic];[system][mic]amix=inputs=2:duration=longest[aout] "
                    "-map [vout] -map [aout] -c:a aac -b:a 192k -ac 2 -y O")})});
  }
  {  // 5. per-screen, second monitor, second attempt
    // A monitor index selects ddagrab, whose frames live on the GPU, so hwdownload has to come
    // before the encoder. Without sound there is no shared graph, and the filters stay in a plain
    // -vf.
    RecordConfig c = base_config();
    c.perScreen = true;
    c.quality = "medium";
    cases.push_back({"per-screen monitor 1", c, std::size_t{1}, 0, 1,
                     words("-f lavfi -i ddagrab=framerate=30:output_idx=1 -vf "
                           "hwdownload,format=bgra -c:v h264_amf -quality balanced -rc cqp -qp_i "
                           "23 -qp_p 23 -pix_fmt yuv420p -y O")});
  }

  // The comparison does not stop the test, so every case is tried and the trace names those that
  // differ.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(assemble(tc.cfg, tc.monitor_index, tc.pipe_counter, tc.candidate_no), tc.expected);
  }

  // The X11 vocabulary reaches the microphone too: pulse, not dshow.
  RecordConfig c = base_config();
  c.audioMic = true;
  c.format = "webm";
  // The facts are the display name, the monitor rectangles and the id of the window found. With no
  // rectangles and no window, the input is the bare display name, which grabs the whole desktop.
  const X11Facts facts{":0", {}, std::nullopt};
  AudioInputs mic;
  mic.microphone = "alsa_input.usb";
  EXPECT_EQ(
      recording_args(platform::CaptureApi::X11grab, c, x11grab_video_input(c, std::nullopt, facts),
                     mic, "libvpx-vp9", "/v/O.webm"),
      words("-f x11grab -framerate 30 -draw_mouse 0 -i :0 -thread_queue_size 512 -probesize "
            "32 -analyzeduration 0 -f pulse -i alsa_input.usb -c:v libvpx-vp9 -deadline realtime "
            "-cpu-used 6 -row-mt 1 -tile-columns 3 -lag-in-frames 0 -b:v 0 -crf 24 "
            "-filter_complex sws_flags=bicubic+full_chroma_inp;[0:v]null[vout];[1:a]anull[aout] "
            "-map [vout] -map [aout] -c:a libopus -b:a 128k -y /v/O.webm"));
}

// x11grab's BGR0 reaches yuv420p through a scaler that reads every pixel's chroma. FFmpeg
// takes the flags only at the head of the graph that holds that scaler: "-vf" without sound
// (a graph of "null" when nothing else filters), the shared graph with it; the preset's scale
// takes them too.
TEST(FfmpegArgsTest, X11ScalerFlagsHeadThePictureGraph) {
  const X11Facts facts{":0", {}, std::nullopt};
  AudioInputs system;
  system.system = AudioInputs::System{kFloatStereo48k, "/run/a"};
  // audio has to match cfg.audioSystem: the flag alone adds the sound to the graph, while the
  // input itself comes from audio.
  const struct {
    const char* name;
    RecordConfig cfg;
    AudioInputs audio;
    Args graph;  // the graph's option and value
  } cases[] = {
      {"native, no sound", base_config(), {}, words("-vf sws_flags=bicubic+full_chroma_inp;null")},
      {"720p, no sound",
       with([](RecordConfig& c) { c.resolution = "720p"; }),
       {},
       words("-vf sws_flags=bicubic+full_chroma_inp;scale=1280:-2")},
      {"720p, system sound", with([](RecordConfig& c) {
         c.resolution = "720p";
         c.audioSystem = true;
       }),
       system,
       words("-filter_complex "
             "sws_flags=bicubic+full_chroma_inp;[0:v]scale=1280:-2[vout];[1:a]anull[aout]")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Args a =
        recording_args(platform::CaptureApi::X11grab, tc.cfg,
                       x11grab_video_input(tc.cfg, std::nullopt, facts), tc.audio, "libx264", "O");
    // Finds the graph's option, then compares it together with the element after it, which is its
    // value. This leaves the rest of the line free to change without breaking the test.
    const auto at = std::find(a.begin(), a.end(), tc.graph.front());
    // These two stop the test on failure, since reading the pair below would otherwise run past
    // the end of the list.
    ASSERT_NE(at, a.end());
    ASSERT_LT(at + 1, a.end());
    EXPECT_EQ(Args(at, at + 2), tc.graph);
    // One graph only, and the encoder's pixel format as before.
    EXPECT_EQ(
        std::count(a.begin(), a.end(), "-vf") + std::count(a.begin(), a.end(), "-filter_complex"),
        1);
    const auto pix_fmt = std::find(a.begin(), a.end(), "-pix_fmt");
    ASSERT_LT(pix_fmt + 1, a.end());
    EXPECT_EQ(pix_fmt[1], "yuv420p");
  }
}

// On Wayland the picture comes from our FIFO as IVF-framed raw frames with their own
// stamps: the format and the decoder come before "-i" or FFmpeg would probe (and wait for
// frames to guess a rate); the recording's rate goes to the output, where a picture more
// than half a frame behind its slot is dropped rather than kept late.
TEST(FfmpegArgsTest, ScreenCastVideoInput) {
  const auto in = screen_cast_video_input(60, "/run/v");
  EXPECT_EQ(in.args, words("-fpsprobesize 0 -f ivf -c:v rawvideo -i /run/v"));
  // Options in output_args belong to the output file, so recording_args has to place them after
  // the inputs; in front of "-i" FFmpeg would apply them to the input.
  EXPECT_EQ(in.output_args, words("-r 60 -frame_drop_threshold 0.5"));

  RecordConfig c = base_config();
  c.audioMic = true;
  c.audioSystem = true;
  c.resolution = "720p";
  AudioInputs audio;
  audio.system = AudioInputs::System{MixFormat{48000, 2, 32, true}, "/run/a"};
  audio.microphone = "alsa_input.usb";
  // One video input is shared by both calls below, so any difference between the two lines can
  // only come from the capture method.
  const auto video = screen_cast_video_input(30, "/run/v");
  EXPECT_FALSE(video.gpu_frames);
  // Sound on Wayland is what it is on X11: a FIFO and a pulse source, not dshow.
  EXPECT_EQ(recording_args(platform::CaptureApi::PipeWire, c, video, audio, "libx264", "O.mp4"),
            recording_args(platform::CaptureApi::X11grab, c, video, audio, "libx264", "O.mp4"));
}

TEST(FfmpegArgsTest, WindowsVideoInputRules) {
  struct Case {
    const char* name;
    RecordConfig cfg;
    std::optional<std::size_t> monitor_index;
    Args expected;
    // Tells the later stages that the frames are in GPU memory; encoder_args then puts
    // "hwdownload,format=bgra" ahead of any other filter.
    bool gpu_frames;
  };
  // The cases fix an order of choice. A window with a title comes first, then a monitor index
  // through ddagrab, then a rectangle through gdigrab, and the whole desktop when nothing else
  // fits. A monitor rectangle counts only if the monitor is not "all" and both sides are non-zero.
  // Numbers are passed on unchecked: fps 0 goes out as "-framerate 0".
  const std::vector<Case> cases = {
      {"window title stays one argument",
       with([](RecordConfig& c) {
         c.source = "window";
         c.windowTitle = "Bez tytułu — Notatnik";
       }),
       std::nullopt,
       {"-f", "gdigrab", "-framerate", "30", "-draw_mouse", "0", "-i",
        "title=Bez tytułu — Notatnik"},
       false},
      {"window wins over a per-screen index", with([](RecordConfig& c) {
         c.source = "window";
         c.windowTitle = "A";
       }),
       std::size_t{2}, words("-f gdigrab -framerate 30 -draw_mouse 0 -i title=A"), false},
      {"window with empty title falls through to the rectangle", with([](RecordConfig& c) {
         // The title stays empty, so there is nothing for gdigrab to look up and the monitor's
         // rectangle is used instead.
         c.source = "window";
         c.monitor = "0";
         c.monitorX = 5;
         c.monitorY = -7;
         c.monitorW = 800;
         c.monitorH = 600;
       }),
       std::nullopt,
       words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x 5 -offset_y -7 -video_size 800x600 "
             "-i desktop"),
       false},
      {"capitalised Window is not a window", with([](RecordConfig& c) {
         // The source is compared exactly, so this is treated as a screen recording and the title
         // is ignored.
         c.source = "Window";
         c.windowTitle = "A";
       }),
       std::nullopt, words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop"), false},
      {"index 1 at 60 fps", with([](RecordConfig& c) { c.fps = 60; }), std::size_t{1},
       words("-f lavfi -i ddagrab=framerate=60:output_idx=1"), true},
      {"index wins over a rectangle", with([](RecordConfig& c) {
         // ddagrab picks its output by number, so the rectangle plays no part once there is an
         // index.
         c.monitor = "3";
         c.monitorW = 1920;
         c.monitorH = 1080;
       }),
       std::size_t{3}, words("-f lavfi -i ddagrab=framerate=30:output_idx=3"), true},
      {"all with geometry is still the desktop", with([](RecordConfig& c) {
         c.monitorW = 1920;
         c.monitorH = 1080;
       }),
       std::nullopt, words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop"), false},
      {"one side zero and no index is the desktop", with([](RecordConfig& c) {
         // The height keeps its default of 0, which makes the rectangle incomplete.
         c.monitor = "1";
         c.monitorW = 1920;
       }),
       std::nullopt, words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop"), false},
      {"region left of the primary", with([](RecordConfig& c) {
         // Region coordinates count from the desktop's origin, not from the chosen monitor's
         // corner, so -1800 goes out unchanged and the monitor's rectangle is ignored.
         c.source = "region";
         c.monitor = "1";
         c.monitorW = 1920;
         c.monitorH = 1080;
         c.regionX = -1800;
         c.regionY = -40;
         c.regionW = 640;
         c.regionH = 480;
       }),
       std::nullopt,
       words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1800 -offset_y -40 "
             "-video_size 640x480 -i desktop"),
       false},
      {"region without a rectangle records as the screen", with([](RecordConfig& c) {
         // regionH stays 0, so the region is incomplete and the source is handled like the screen
         // with monitor "all".
         c.source = "region";
         c.regionW = 640;
       }),
       std::nullopt, words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop"), false},
      {"fps 0 passes through", with([](RecordConfig& c) { c.fps = 0; }), std::nullopt,
       words("-f gdigrab -framerate 0 -draw_mouse 0 -i desktop"), false},
      {"largest geometry values stay plain decimal", with([](RecordConfig& c) {
         c.monitor = "0";
         c.fps = 4294967295u;
         // Written as a subtraction because 2147483648 does not fit a 32-bit int. With the
         // unsigned maximum used for the width, it shows that positions are printed as signed
         // numbers and sizes as unsigned ones.
         c.monitorX = -2147483647 - 1;
         c.monitorY = 2147483647;
         c.monitorW = 4294967295u;
         c.monitorH = 1;
       }),
       std::nullopt,
       words("-f gdigrab -framerate 4294967295 -draw_mouse 0 -offset_x -2147483648 -offset_y "
             "2147483647 -video_size 4294967295x1 -i desktop"),
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const VideoInput in = gdigrab_video_input(tc.cfg, tc.monitor_index);
    EXPECT_EQ(in.args, tc.expected);
    EXPECT_EQ(in.gpu_frames, tc.gpu_frames);
  }
}

// gdigrab_video_choices returns the inputs in the order they should be tried, so that duplication
// which fails to start can be followed by plain gdigrab of the same area.
TEST(FfmpegArgsTest, WindowsMonitorByIndexFallsBackToItsGdigrabRectangle) {
  // The second monitor lies left of the primary, so its x origin is negative. Index 1 therefore
  // has to become "-offset_x -1280" in the gdigrab rectangle.
  const std::vector<Rect> monitors = {{0, 0, 1280, 1024}, {-1280, 0, 1280, 1024}};
  RecordConfig window = base_config();
  window.source = "window";
  window.windowTitle = "A";
  // The inner lambda may capture by reference because with() runs it before returning.
  const auto region = [](int32_t x, int32_t y, uint32_t w, uint32_t h) {
    return with([&](RecordConfig& c) {
      c.source = "region";
      c.regionX = x;
      c.regionY = y;
      c.regionW = w;
      c.regionH = h;
    });
  };
  struct Case {
    const char* name;
    RecordConfig cfg;
    std::optional<std::size_t> monitor_index;
    // One argument list per try, in order. An empty list means that no input can record the
    // request.
    std::vector<Args> expected;
    // Cases that leave this out get FfmpegFeatures' defaults, under which ddagrab is offered.
    FfmpegFeatures features = {};
  };
  // The fields are numbered NVENC presets and ddagrab, in that order; only ddagrab is missing
  // here.
  const FfmpegFeatures no_ddagrab{true, false};
  // ddagrab wants offsets inside its output, gdigrab offsets on the desktop. The region at x -1000
  // lies in the monitor starting at -1280, so its offset there is -1000 - (-1280) = 280, and its
  // right edge, -1000 + 640 = -360, is still inside. The region from -200 to 200 crosses the
  // border at 0, fits no single output, and is left to gdigrab. An index past the list has no
  // known rectangle, hence no fallback.
  const std::vector<Case> cases = {
      {"index inside the list: duplication, then the rectangle",
       base_config(),
       std::size_t{1},
       {words("-f lavfi -i ddagrab=framerate=30:output_idx=1"),
        words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1280 -offset_y 0 "
              "-video_size 1280x1024 -i desktop")}},
      {"index past the list: duplication only",
       base_config(),
       std::size_t{2},
       {words("-f lavfi -i ddagrab=framerate=30:output_idx=2")}},
      {"no index: one input",
       base_config(),
       std::nullopt,
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop")}},
      {"a window has one input",
       window,
       std::size_t{0},
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -i title=A")}},
      {"region inside the left monitor: duplication relative to it, then gdigrab",
       region(-1000, 100, 640, 480),
       std::nullopt,
       {words("-f lavfi -i "
              "ddagrab=framerate=30:output_idx=1:video_size=640x480:offset_x=280:offset_y=100"),
        words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1000 -offset_y 100 "
              "-video_size 640x480 -i desktop")}},
      {"region filling the primary exactly: duplication of output 0",
       region(0, 0, 1280, 1024),
       std::nullopt,
       {words("-f lavfi -i "
              "ddagrab=framerate=30:output_idx=0:video_size=1280x1024:offset_x=0:offset_y=0"),
        words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x 0 -offset_y 0 "
              "-video_size 1280x1024 -i desktop")}},
      {"region across both monitors: gdigrab only",
       region(-200, 0, 400, 300),
       std::nullopt,
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -200 -offset_y 0 "
              "-video_size 400x300 -i desktop")}},
      // An FFmpeg without ddagrab is not asked for it.
      {"no ddagrab, index inside the list: the rectangle alone",
       base_config(),
       std::size_t{1},
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1280 -offset_y 0 "
              "-video_size 1280x1024 -i desktop")},
       no_ddagrab},
      {"no ddagrab, index past the list: nothing to record it with (the launcher says so)",
       base_config(),
       std::size_t{2},
       {},
       no_ddagrab},
      {"no ddagrab, region inside one monitor: gdigrab only",
       region(-1000, 100, 640, 480),
       std::nullopt,
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -offset_x -1000 -offset_y 100 "
              "-video_size 640x480 -i desktop")},
       no_ddagrab},
      {"no ddagrab, no index: one input as ever",
       base_config(),
       std::nullopt,
       {words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop")},
       no_ddagrab},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto choices = gdigrab_video_choices(tc.cfg, tc.monitor_index, monitors, tc.features);
    // Stops the test on a wrong count, because the loop below indexes the expected list by the
    // number of choices.
    ASSERT_EQ(choices.size(), tc.expected.size());
    for (std::size_t i = 0; i < choices.size(); ++i) {
      EXPECT_EQ(choices[i].args, tc.expected[i]);
      // Element 1 is the value of "-f": "lavfi" marks a ddagrab input and "gdigrab" the other
      // kind. Element 3 is then the value of "-i", the whole "ddagrab=..." text, which doubles as
      // the choice's name.
      EXPECT_EQ(choices[i].gpu_frames, tc.expected[i][1] == "lavfi");
      // The launcher's log names each try by this ("przechwytywanie ddagrab=... niedostępne").
      EXPECT_EQ(choices[i].name, tc.expected[i][1] == "lavfi" ? tc.expected[i][3] : "gdigrab");
    }
  }
}

TEST(FfmpegArgsTest, FeaturesByFfmpegVersion) {
  // Imitates the version output, with its space-padded numbers. Only libavcodec and libavfilter
  // vary; the libavutil and libavformat lines stay the same in every case, so a reader that picked
  // the wrong line would fail.
  auto libs = [](const char* codec, const char* filter) {
    return std::string(
               "ffmpeg version x Copyright\nbuilt with gcc\nlibavutil      56. 24.101 / "
               "56. 24.101\nlibavcodec     ") +
           codec + " / x\nlibavformat    58. 24.101 / x\nlibavfilter     " + filter + " / x\n";
  };
  struct Case {
    const char* name;
    std::string output;
    FfmpegFeatures expected;  // {nvenc p1…p7, ddagrab}
  };
  // Library versions decide when they are there, even against a newer release number in the first
  // line. Otherwise the release number is used, with or without a leading "n". Output that gives
  // neither, including none at all, counts as a current FFmpeg with both features. libavcodec
  // decides the numbered presets, which appear between 58.54 and 58.91 in these cases; libavfilter
  // decides ddagrab, which appears between 8.44 and 9.3.
  const std::vector<Case> cases = {
      {"4.1 snapshot (the bundled build)", libs("58. 42.102", " 7. 46.101"), {false, false}},
      {"4.2", libs("58. 54.100", " 7. 57.100"), {false, false}},
      {"4.3", libs("58. 91.100", " 7. 85.100"), {true, false}},
      {"5.1 (Debian 12)", libs("59. 37.100", " 8. 44.100"), {true, false}},
      {"6.0", libs("60.  3.100", " 9.  3.100"), {true, true}},
      {"7.1", libs("61. 19.100", "10.  4.100"), {true, true}},
      {"a library line decides over the first",
       "ffmpeg version 7.0\n" + libs("58. 35.100", " 7. 40.101"),
       {false, false}},
      {"release line only, 4.1.3",
       "ffmpeg version 4.1.3 Copyright (c) 2000-2019\n",
       {false, false}},
      {"release line only, n4.4", "ffmpeg version n4.4-1 Copyright\n", {true, false}},
      {"release line only, 6.1.1", "ffmpeg version 6.1.1-full_build Copyright\n", {true, true}},
      {"snapshot without library lines",
       "ffmpeg version N-92722-gf22fcd4483 Copyright\n",
       {true, true}},
      {"no output", "", {true, true}},
      {"not FFmpeg", "usage: something else\n", {true, true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ffmpeg_features(tc.output), tc.expected);
  }
}

TEST(FfmpegArgsTest, X11VideoInputRules) {
  // Two monitors side by side, the second starting at x 960, and a window id with letters in it,
  // so that the lowercase hex form is tested.
  const X11Facts facts{":99", {{0, 0, 960, 540}, {960, 0, 1280, 720}}, uint64_t{0x1E00007}};
  // The same display as if the window had not been found.
  X11Facts no_window = facts;
  no_window.window_id.reset();

  struct Case {
    const char* name;
    RecordConfig cfg;
    std::optional<std::size_t> monitor_index;
    // Points at one of the two facts above, which outlive the table.
    const X11Facts* facts;
    Args expected;
  };
  const auto window = with([](RecordConfig& c) {
    c.source = "window";
    c.windowTitle = "Terminal";
  });
  const auto rect = with([](RecordConfig& c) {
    c.monitor = "1";
    c.monitorX = 960;
    c.monitorW = 1280;
    c.monitorH = 720;
  });
  // The order is window id, monitor index, rectangle, whole desktop. Unlike on Windows, an index
  // becomes a rectangle from the monitor list, and an index past the list falls back to the whole
  // desktop. The size goes into -video_size and the origin into the input name: the second monitor
  // is "1280x720" and ":99+960,0".
  const std::vector<Case> cases = {
      {"window by id in lowercase hex", window, std::nullopt, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -window_id 0x1e00007 -i :99")},
      {"window wins over an index", window, std::size_t{1}, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -window_id 0x1e00007 -i :99")},
      {"window not found falls through to the index", window, std::size_t{1}, &no_window,
       words("-f x11grab -framerate 30 -draw_mouse 0 -video_size 1280x720 -i :99+960,0")},
      {"window not found falls through to the desktop", window, std::nullopt, &no_window,
       words("-f x11grab -framerate 30 -draw_mouse 0 -i :99")},
      {"index takes the monitor list's rectangle", base_config(), std::size_t{0}, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -video_size 960x540 -i :99+0,0")},
      {"index beats the config's own geometry", rect, std::size_t{0}, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -video_size 960x540 -i :99+0,0")},
      {"index past the list is the whole desktop", base_config(), std::size_t{2}, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -i :99")},
      {"rectangle from the config", rect, std::nullopt, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -video_size 1280x720 -i :99+960,0")},
      {"all with geometry is the desktop", with([](RecordConfig& c) {
         c.monitorW = 1280;
         c.monitorH = 720;
       }),
       std::nullopt, &facts, words("-f x11grab -framerate 30 -draw_mouse 0 -i :99")},
      {"region across the two monitors, whatever monitor is chosen", with([](RecordConfig& c) {
         // The region spans x 800 to 1200 and so crosses the border at 960. It is still a single
         // input, because x11grab counts from the display's origin. The region's options also ask
         // x11grab to draw a border around the grabbed area.
         c.source = "region";
         c.monitor = "1";
         c.monitorX = 960;
         c.monitorW = 1280;
         c.monitorH = 720;
         c.regionX = 800;
         c.regionY = 100;
         c.regionW = 400;
         c.regionH = 300;
       }),
       std::nullopt, &facts,
       words("-f x11grab -framerate 30 -draw_mouse 0 -show_region 1 -region_border 2 "
             "-video_size 400x300 -i :99+800,100")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const VideoInput in = x11grab_video_input(tc.cfg, tc.monitor_index, *tc.facts);
    EXPECT_EQ(in.args, tc.expected);
    EXPECT_FALSE(in.gpu_frames);
  }

  X11Facts big = facts;
  big.window_id = 0xFFFFFFFFFFFFFFFFull;
  // The id is element 7, right after "-window_id". The largest 64-bit value shows that it is not
  // cut to 32 bits or printed as a negative number.
  EXPECT_EQ(x11grab_video_input(window, std::nullopt, big).args.at(7), "0xffffffffffffffff");
}

TEST(FfmpegArgsTest, EncoderCandidates) {
  // The order is the order of the attempts: hardware encoders first, the software encoder last as
  // the one that needs no particular graphics card.
  const std::vector<std::string> h264 = {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"};
  const std::vector<std::string> h265 = {"hevc_nvenc", "hevc_amf", "hevc_qsv", "libx265"};
  struct Case {
    std::string format, codec;
    std::vector<std::string> expected;
  };
  // Codec names are matched exactly: "H265", "av1" and an empty text all end up with the H.264
  // list. WebM gives VP9 whatever the codec says. VP9 and MPEG-4 have a single candidate, so there
  // is nothing to fall back to.
  const std::vector<Case> cases = {
      {"mp4", "h264", h264},
      {"mp4", "", h264},
      {"mp4", "H264", h264},
      {"mkv", "av1", h264},
      {"mkv", "h265", h265},
      {"mp4", "H265", h264},
      {"mp4", "vp9", {"libvpx-vp9"}},
      {"mkv", "mpeg4", {"mpeg4"}},
      {"webm", "h265", {"libvpx-vp9"}},
      {"webm", "mpeg4", {"libvpx-vp9"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.format + "/" + tc.codec);
    RecordConfig c = base_config();
    c.format = tc.format;
    c.codec = tc.codec;
    EXPECT_EQ(encoder_candidates(c), tc.expected);
  }
}

TEST(FfmpegArgsTest, EncoderArgsPerFamilyQualityAndFilters) {
  // expected is split on spaces, which works because no encoder option or filter used here
  // contains one.
  struct Case {
    std::string candidate, quality, resolution;
    bool gpu_frames;
    std::string expected;
  };
  // The quality number is 18, 23 or 28 for high, medium and low with the H.264 and H.265 encoders,
  // and 24, 30 or 35 with VP9, whose scale differs. MPEG-4 uses 3, 5 and 8, where lower is better.
  // Scaling fixes the width, and -2 lets FFmpeg pick the height that keeps the aspect ratio and is
  // even, as yuv420p needs. hwdownload comes before the scale because the software scaler cannot
  // read GPU frames. A name from no known family gets only "-c:v".
  const std::vector<Case> cases = {
      // The four H.264 candidates at medium, 720p, from gdigrab.
      {"h264_nvenc", "medium", "720p", false,
       "-vf scale=1280:-2 -c:v h264_nvenc -preset p4 -rc vbr -cq 23 -b:v 0 -pix_fmt yuv420p"},
      {"h264_amf", "medium", "720p", false,
       "-vf scale=1280:-2 -c:v h264_amf -quality balanced -rc cqp -qp_i 23 -qp_p 23 -pix_fmt "
       "yuv420p"},
      {"h264_qsv", "medium", "720p", false,
       "-vf scale=1280:-2 -c:v h264_qsv -preset fast -global_quality 23 -pix_fmt yuv420p"},
      {"libx264", "medium", "720p", false,
       "-vf scale=1280:-2 -c:v libx264 -preset fast -crf 23 -pix_fmt yuv420p"},
      // Low and high columns, the other scale targets.
      {"libx265", "low", "480p", false,
       "-vf scale=854:-2 -c:v libx265 -preset ultrafast -crf 28 -pix_fmt yuv420p"},
      {"hevc_nvenc", "low", "native", false,
       "-c:v hevc_nvenc -preset p1 -rc vbr -cq 28 -b:v 0 -pix_fmt yuv420p"},
      {"hevc_amf", "high", "1080p", false,
       "-vf scale=1920:-2 -c:v hevc_amf -quality quality -rc cqp -qp_i 18 -qp_p 18 -pix_fmt "
       "yuv420p"},
      {"hevc_qsv", "low", "native", false,
       "-c:v hevc_qsv -preset veryfast -global_quality 28 -pix_fmt yuv420p"},
      {"h264_qsv", "high", "native", false,
       "-c:v h264_qsv -preset medium -global_quality 18 -pix_fmt yuv420p"},
      {"libx264", "high", "native", false, "-c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p"},
      // Unknown quality texts are high; unknown resolutions get no scale.
      {"h264_nvenc", "", "4k", false,
       "-c:v h264_nvenc -preset p6 -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p"},
      {"h264_nvenc", "Low", "720P", false,
       "-c:v h264_nvenc -preset p6 -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p"},
      // VP9 and MPEG-4: no pixel format.
      // VP9 for live capture: the real-time deadline, a speed step per level, tile columns
      // as the width allows (libvpx lowers them to what a native size allows), no frames
      // held back.
      {"libvpx-vp9", "high", "native", false,
       "-c:v libvpx-vp9 -deadline realtime -cpu-used 6 -row-mt 1 -tile-columns 3 -lag-in-frames 0 "
       "-b:v 0 -crf 24"},
      {"libvpx-vp9", "medium", "720p", false,
       "-vf scale=1280:-2 -c:v libvpx-vp9 -deadline realtime -cpu-used 7 -row-mt 1 -tile-columns 2 "
       "-lag-in-frames 0 -b:v 0 -crf 30"},
      {"libvpx-vp9", "low", "480p", false,
       "-vf scale=854:-2 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -tile-columns 1 "
       "-lag-in-frames 0 -b:v 0 -crf 35"},
      {"libvpx-vp9", "medium", "1080p", false,
       "-vf scale=1920:-2 -c:v libvpx-vp9 -deadline realtime -cpu-used 7 -row-mt 1 -tile-columns 2 "
       "-lag-in-frames 0 -b:v 0 -crf 30"},
      {"mpeg4", "low", "native", false, "-c:v mpeg4 -qscale:v 8"},
      {"mpeg4", "medium", "native", false, "-c:v mpeg4 -qscale:v 5"},
      {"mpeg4", "high", "native", false, "-c:v mpeg4 -qscale:v 3"},
      // GPU frames are downloaded first, on every candidate.
      {"h264_nvenc", "high", "native", true,
       "-vf hwdownload,format=bgra -c:v h264_nvenc -preset p6 -rc vbr -cq 18 -b:v 0 -pix_fmt "
       "yuv420p"},
      {"libx264", "medium", "1080p", true,
       "-vf hwdownload,format=bgra,scale=1920:-2 -c:v libx264 -preset fast -crf 23 -pix_fmt "
       "yuv420p"},
      // Only the exact hardware names count as hardware.
      {"av1_nvenc", "high", "native", false, "-c:v av1_nvenc"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.candidate + " " + tc.quality + " " + tc.resolution);
    RecordConfig c = base_config();
    c.quality = tc.quality;
    c.resolution = tc.resolution;
    // The features argument is left out, so NVENC gets the numbered presets; the next test passes
    // it explicitly.
    EXPECT_EQ(encoder_args(c, tc.candidate, tc.gpu_frames), words(tc.expected));
  }
}

TEST(FfmpegArgsTest, NvencPresetsOfAnFfmpegBefore43) {
  // Only NVENC's preset changes; every other family's lists are what 4.1 takes.
  const FfmpegFeatures old{false, false};
  struct Case {
    std::string candidate, quality, expected;
  };
  // The numbered presets map by quality: p1 becomes fast, p4 medium and p6 slow, while -cq stays
  // the same. The AMF, QSV and libx264 rows repeat what the previous test expects, to show that
  // the features leave them alone.
  const std::vector<Case> cases = {
      {"h264_nvenc", "low", "-c:v h264_nvenc -preset fast -rc vbr -cq 28 -b:v 0 -pix_fmt yuv420p"},
      {"h264_nvenc", "medium",
       "-c:v h264_nvenc -preset medium -rc vbr -cq 23 -b:v 0 -pix_fmt yuv420p"},
      {"hevc_nvenc", "high", "-c:v hevc_nvenc -preset slow -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p"},
      {"h264_amf", "medium",
       "-c:v h264_amf -quality balanced -rc cqp -qp_i 23 -qp_p 23 -pix_fmt yuv420p"},
      {"h264_qsv", "low", "-c:v h264_qsv -preset veryfast -global_quality 28 -pix_fmt yuv420p"},
      {"libx264", "high", "-c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.candidate + " " + tc.quality);
    RecordConfig c = base_config();
    c.quality = tc.quality;
    EXPECT_EQ(encoder_args(c, tc.candidate, false, old), words(tc.expected));
  }
  // The whole command line passes them on.
  const Args line =
      recording_args(platform::CaptureApi::Gdigrab, base_config(),
                     gdigrab_video_input(base_config(), std::nullopt), {}, "h264_nvenc", "O", old);
  // "slow" is the proof that recording_args hands the features down; without them the same
  // configuration gives "p6", as in the first worked example.
  EXPECT_EQ(line, words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop -c:v h264_nvenc -preset "
                        "slow -rc vbr -cq 18 -b:v 0 -pix_fmt yuv420p -y O"));
}

TEST(FfmpegArgsTest, SystemAudioInputFollowsMixFormat) {
  // fmt lists sample rate, channels, bits and the float flag, in that order.
  struct Case {
    MixFormat fmt;
    std::string expected;
  };
  // The sample format follows the float flag first and the bit count second: integers of 8, 16, 24
  // and 32 bits become u8, s16le, s24le and s32le, and the unlisted 20 falls back to s16le. The
  // stream is headerless, so FFmpeg knows only what these options say; a wrong format or rate
  // would be heard as noise or at the wrong speed. Rate and channel count are passed on as they
  // are, up to 65535 channels.
  const std::vector<Case> cases = {
      {{48000, 2, 32, true},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f f32le -ar 48000 -ac 2 -i P"},
      {{48000, 8, 32, true},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f f32le -ar 48000 -ac 8 -i P"},
      {{96000, 2, 64, true},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f f32le -ar 96000 -ac 2 -i P"},
      {{44100, 1, 8, false},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f u8 -ar 44100 -ac 1 -i P"},
      {{44100, 2, 16, false},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f s16le -ar 44100 -ac 2 -i P"},
      {{48000, 6, 24, false},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f s24le -ar 48000 -ac 6 -i P"},
      {{192000, 2, 32, false},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f s32le -ar 192000 -ac 2 -i P"},
      {{22050, 65535, 20, false},
       "-thread_queue_size 512 -probesize 32 -analyzeduration 0 -f s16le -ar 22050 -ac 65535 -i P"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    EXPECT_EQ(system_audio_input_args(tc.fmt, "P"), words(tc.expected));
  }
}

TEST(FfmpegArgsTest, MicrophoneInputs) {
  // DirectShow needs the "audio=" prefix to tell the device's kind, while pulse takes the bare
  // source name. The lists are spelled out because splitting on spaces would tear the device name
  // apart.
  EXPECT_EQ(dshow_microphone_input("Mikrofon (USB Audio)"),
            (Args{"-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0", "-f",
                  "dshow", "-i", "audio=Mikrofon (USB Audio)"}));
  EXPECT_EQ(pulse_microphone_input("alsa_input.usb-Mic-00.analog-stereo"),
            (Args{"-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0", "-f",
                  "pulse", "-i", "alsa_input.usb-Mic-00.analog-stereo"}));
}

// With sound, the picture's filters and the sound's go through one graph (so the sound is
// taken in step with the picture grabbed, not with the encoder's output); without sound the
// picture's filters stay encoder_args' plain -vf.
TEST(FfmpegArgsTest, AudioOutputBySourcesAndContainer) {
  // The graph expected when both sources are on. Input 0 is the picture, so system sound is [1:a]
  // and the microphone [2:a]. "duration=longest" keeps the mix going until the longer source ends,
  // so one source stopping early does not end the sound.
  const std::string mix =
      "[1:a]aformat=channel_layouts=stereo[system];[2:a]aformat=channel_layouts=stereo[mic];"
      "[system][mic]amix=inputs=2:duration=longest[aout]";
  struct Case {
    bool system, mic;
    // filters is the picture's chain without its option name. When it is empty the graph uses
    // "null", because [vout] still needs a filter that produces it.
    std::string format, filters;
    Args expected;
  };
  // A single source passes through "anull" only to get the [aout] label, so -map is the same in
  // each case with sound. Two sources raise the bitrate to 192k and force stereo. Only the exact
  // text "webm" selects libopus; "WEBM" gets AAC. Without sound the list is empty even when there
  // are picture filters.
  const std::vector<Case> cases = {
      {true, true, "mp4", "",
       cat({{"-filter_complex", "[0:v]null[vout];" + mix},
            words("-map [vout] -map [aout] -c:a aac -b:a 192k -ac 2")})},
      {true, true, "webm", "scale=1280:-2",
       cat({{"-filter_complex", "[0:v]scale=1280:-2[vout];" + mix},
            words("-map [vout] -map [aout] -c:a libopus -b:a 192k -ac 2")})},
      {true, false, "mkv", "hwdownload,format=bgra",
       cat({{"-filter_complex", "[0:v]hwdownload,format=bgra[vout];[1:a]anull[aout]"},
            words("-map [vout] -map [aout] -c:a aac -b:a 128k")})},
      {false, true, "webm", "",
       cat({{"-filter_complex", "[0:v]null[vout];[1:a]anull[aout]"},
            words("-map [vout] -map [aout] -c:a libopus -b:a 128k")})},
      {false, true, "WEBM", "",
       cat({{"-filter_complex", "[0:v]null[vout];[1:a]anull[aout]"},
            words("-map [vout] -map [aout] -c:a aac -b:a 128k")})},
      {false, false, "mp4", "", {}},
      {false, false, "webm", "scale=854:-2", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.system) + std::to_string(tc.mic) + tc.format + tc.filters);
    RecordConfig c = base_config();
    c.audioSystem = tc.system;
    c.audioMic = tc.mic;
    c.format = tc.format;
    EXPECT_EQ(audio_output_args(c, tc.filters), tc.expected);
  }
}

// Pushed live, the one encode goes to the file and to the stream through tee: the file keeps
// its container, the stream gets its headers at every key frame, and only the stream may fail.
TEST(FfmpegArgsTest, LivePushCommandLines) {
  // Only the command line is built here: nothing is sent to this address.
  const std::string url = "udp://127.0.0.50:9800?pkt_size=1316";
  // The second half of tee's output argument. "|" separates tee's outputs and the square brackets
  // hold the options of the output that follows them.
  const std::string stream = "|[f=mpegts:onfail=ignore:bsfs/v=dump_extra=freq=keyframe]" + url;
  struct Case {
    const char* name;
    RecordConfig cfg;
    std::size_t candidate_no;
    std::string path;
    Args expected;
  };
  // At 60 frames per second one key frame a second means "-g 60", and Matroska gets its own
  // cluster limits in tee's options.
  RecordConfig sound = base_config();
  sound.audioSystem = true;
  sound.format = "mkv";
  sound.fps = 60;
  // MPEG-4 has a single candidate and no low-latency switch, so only "-g 15" is added to its usual
  // options.
  RecordConfig mpeg4 = base_config();
  mpeg4.codec = "mpeg4";
  mpeg4.fps = 15;
  // The file path is wrapped in single quotes so that tee reads backslashes, "|" and brackets in
  // it as plain characters. A quote inside the path closes the quoting, is escaped, and opens it
  // again: it's becomes 'it'\''s'. The sound case has no "-map 0:v", because its graph already
  // maps [vout] and [aout], and a second mapping would add the picture twice.
  const std::vector<Case> cases = {
      {"no sound: the picture is mapped", base_config(), 3, "/v/O.mp4",
       cat({words("-f gdigrab -framerate 30 -draw_mouse 0 -i desktop -c:v libx264 -preset "
                  "medium -crf 18 -pix_fmt yuv420p -g 30 -tune zerolatency -map 0:v -flags "
                  "+global_header -f tee -y"),
            {"[f=mp4]'/v/O.mp4'" + stream}})},
      {"sound maps itself; MKV", sound, 0, "C:\\Wideo\\O.mkv",
       cat({words("-f gdigrab -framerate 60 -draw_mouse 0 -i desktop -thread_queue_size 512 "
                  "-probesize 32 -analyzeduration 0 -f f32le -ar 48000 -ac 2 -i "
                  "\\\\.\\pipe\\ekranolog_audio_4242_0 -c:v h264_nvenc -preset p6 -rc vbr -cq "
                  "18 -b:v 0 -pix_fmt yuv420p -g 60 -zerolatency 1 -filter_complex "
                  "[0:v]null[vout];[1:a]anull[aout] -map [vout] -map [aout] -c:a aac "
                  "-b:a 128k -flags +global_header -f tee -y"),
            {"[f=matroska:cluster_time_limit=500:cluster_size_limit=1048576]'C:\\Wideo\\O.mkv'" +
             stream}})},
      {"a quote in the path", mpeg4, 0, "/v/it's|[x].mp4",
       cat({words("-f gdigrab -framerate 15 -draw_mouse 0 -i desktop -c:v mpeg4 -qscale:v 3 -g 15 "
                  "-map 0:v -flags +global_header -f tee -y"),
            {"[f=mp4]'/v/it'\\''s|[x].mp4'" + stream}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AudioInputs audio;
    // The sound input follows the configuration's flag, as in assemble(), and the pipe counter is
    // fixed at 0.
    if (tc.cfg.audioSystem) audio.system = {kFloatStereo48k, windows_pipe_name(kPid, 0)};
    EXPECT_EQ(recording_args(platform::CaptureApi::Gdigrab, tc.cfg,
                             gdigrab_video_input(tc.cfg, std::nullopt), audio,
                             encoder_candidates(tc.cfg).at(tc.candidate_no), tc.path, {}, url),
              tc.expected);
  }

  // Each encoder's own low-latency switch; the key frame every second for all.
  const struct {
    const char* candidate;
    Args extra;
  } tunings[] = {{"libx265", words("-g 30 -tune zerolatency")},
                 {"hevc_amf", words("-g 30 -usage lowlatency")},
                 {"h264_qsv", words("-g 30")}};
  // The second argument is the frame rate and becomes the key frame interval, so 30 gives "-g 30",
  // one key frame a second. Someone joining the stream therefore waits about a second at most for
  // a picture to start from.
  for (const auto& t : tunings) EXPECT_EQ(live_push_encoder_args(t.candidate, 30), t.extra);
}

TEST(FfmpegArgsTest, CandidateListAndPipeNames) {
  EXPECT_EQ(format_candidate_list({"h264_nvenc", "h264_amf", "h264_qsv", "libx264"}),
            "[\"h264_nvenc\", \"h264_amf\", \"h264_qsv\", \"libx264\"]");
  EXPECT_EQ(format_candidate_list({"libvpx-vp9"}), "[\"libvpx-vp9\"]");
  // An empty list still prints its brackets, so text built around it stays readable.
  EXPECT_EQ(format_candidate_list({}), "[]");

  EXPECT_EQ(windows_pipe_name(4242, 0), "\\\\.\\pipe\\ekranolog_audio_4242_0");
  // The largest 32-bit process id and 64-bit counter have to appear in full as unsigned decimals;
  // a narrower or signed type on the way would change the name.
  EXPECT_EQ(windows_pipe_name(4294967295u, 18446744073709551615ull),
            "\\\\.\\pipe\\ekranolog_audio_4294967295_18446744073709551615");
  EXPECT_EQ(fifo_file_name(4242, 1), "ekranolog_audio_4242_1");
  EXPECT_EQ(fifo_file_name(4294967295u, 10000000000ull), "ekranolog_audio_4294967295_10000000000");
  // Video has its own prefix, so the sound and picture FIFOs of one process can share a counter
  // value without sharing a name.
  EXPECT_EQ(video_fifo_file_name(4242, 1), "ekranolog_video_4242_1");
}

// Index 1 lies left of the primary and has a different size, so a mix-up of the two monitors or a
// lost minus sign shows in the arguments.
const std::vector<Rect> kTwoMonitors = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};

TEST(PreviewArgs, MonitorSelectsItsRectangleOtherwiseWholeDesktop) {
  // The part before and after the place where a monitor's rectangle goes. The rectangle's options
  // describe the grab, so they have to come before "-i".
  const Args head = {"-f", "gdigrab", "-framerate", "1", "-draw_mouse", "0"};
  const Args tail = {"-i",  "desktop",      "-frames:v", "1",
                     "-vf", "scale=320:-2", "-y",        "C:\\t\\p.bmp"};
  Args whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  Args second = head;
  second.insert(second.end(), {"-offset_x", "-1280", "-offset_y", "0", "-video_size", "1280x1024"});
  second.insert(second.end(), tail.begin(), tail.end());

  struct Case {
    // The monitor as the caller sends it, as text.
    std::string monitor;
    const Args& expected;
  };
  // Only plain digits that name a listed monitor select a rectangle. "2" and "5" are past the two
  // monitors, and a sign, a space or a trailing letter makes the text no index at all; each of
  // these previews the whole desktop. This is stricter than single_monitor_index, which reads "+2"
  // as 2.
  const Case cases[] = {{"all", whole}, {"1", second}, {"5", whole},  {"2", whole},
                        {"ab", whole},  {"-1", whole}, {"", whole},   {"1x", whole},
                        {"+1", whole},  {" 1", whole}, {"ALL", whole}};
  for (const auto& c : cases)
    EXPECT_EQ(gdigrab_preview_args(c.monitor, kTwoMonitors, "C:\\t\\p.bmp"), c.expected)
        << '"' << c.monitor << '"';
  // With no monitors listed even index 0 has no rectangle, so the preview shows the whole desktop.
  EXPECT_EQ(gdigrab_preview_args("0", {}, "C:\\t\\p.bmp"), whole) << "no monitor list";
}

TEST(PreviewArgs, X11PutsTheOriginIntoTheInputName) {
  const Args tail = {"-frames:v", "1", "-vf", "scale=320:-2", "-y", "/run/p.bmp"};
  Args whole = {"-f", "x11grab", "-framerate", "1", "-draw_mouse", "0", "-i", ":5"};
  whole.insert(whole.end(), tail.begin(), tail.end());
  // The "+" only separates the display name from the origin, and the sign of x follows it, so a
  // monitor at x -1280 gives ":5+-1280,0".
  Args second = {"-f", "x11grab",     "-framerate", "1",  "-draw_mouse",
                 "0",  "-video_size", "1280x1024",  "-i", ":5+-1280,0"};
  second.insert(second.end(), tail.begin(), tail.end());
  EXPECT_EQ(x11grab_preview_args("all", kTwoMonitors, ":5", "/run/p.bmp"), whole);
  // An index past the list gives the same line as "all", matching the Windows preview.
  EXPECT_EQ(x11grab_preview_args("7", kTwoMonitors, ":5", "/run/p.bmp"), whole);
  EXPECT_EQ(x11grab_preview_args("1", kTwoMonitors, ":5", "/run/p.bmp"), second);
}

}  // namespace
}  // namespace ekr::ffargs
