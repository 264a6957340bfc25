#include "recording/ffmpeg_args.hpp"

#include <array>
#include <charconv>

#include "recording/region.hpp"

namespace ekr::ffargs {
namespace {

std::string dec(uint64_t v) { return std::to_string(v); }
std::string dec(int64_t v) { return std::to_string(v); }

std::string size_text(uint32_t w, uint32_t h) { return dec(uint64_t{w}) + "x" + dec(uint64_t{h}); }

// x11grab and gdigrab share the leading options; only the device name differs.
Args grab_prefix(std::string_view device, uint32_t fps) {
  return {"-f", std::string(device), "-framerate", dec(uint64_t{fps}), "-draw_mouse", "0"};
}

void append(Args& to, std::initializer_list<std::string> more) {
  to.insert(to.end(), more.begin(), more.end());
}

void append(Args& to, const Args& more) { to.insert(to.end(), more.begin(), more.end()); }

bool wants_window(const RecordConfig& cfg) {
  return cfg.source == "window" && !cfg.windowTitle.empty();
}

// The controller has fitted the rectangle to the monitors by now; an empty one is refused there.
bool wants_region(const RecordConfig& cfg) {
  return cfg.source == "region" && cfg.regionW != 0 && cfg.regionH != 0;
}

Rect region_of(const RecordConfig& cfg) {
  return {cfg.regionX, cfg.regionY, cfg.regionW, cfg.regionH};
}

bool wants_monitor_rect(const RecordConfig& cfg) {
  return cfg.monitor != "all" && cfg.monitorW != 0 && cfg.monitorH != 0;
}

enum class Family { x26x, nvenc, amf, qsv, vp9, mpeg4, other };
enum class Level { low = 0, medium = 1, high = 2 };

// Only these exact names are known; anything else gets no family-specific options.
Family family_of(std::string_view name) {
  if (name == "libx264" || name == "libx265") return Family::x26x;
  if (name == "h264_nvenc" || name == "hevc_nvenc") return Family::nvenc;
  if (name == "h264_amf" || name == "hevc_amf") return Family::amf;
  if (name == "h264_qsv" || name == "hevc_qsv") return Family::qsv;
  if (name == "libvpx-vp9") return Family::vp9;
  if (name == "mpeg4") return Family::mpeg4;
  return Family::other;
}

Level level_of(const RecordConfig& cfg) {
  if (cfg.quality == "low") return Level::low;
  if (cfg.quality == "medium") return Level::medium;
  return Level::high;
}

using Column = std::array<const char*, 3>;  // low, medium, high

const char* pick(const Column& c, Level l) { return c[static_cast<std::size_t>(l)]; }

std::string_view scale_target(std::string_view resolution) {
  if (resolution == "1080p") return "1920:-2";
  if (resolution == "720p") return "1280:-2";
  if (resolution == "480p") return "854:-2";
  return {};
}

// log2 of the tile columns: as many as the width allows (at least 256 pixels each), so
// each core encodes its own columns. A native size is not known here; libvpx lowers the
// value to what the frame's width allows.
const char* vp9_tile_columns(std::string_view resolution) {
  if (resolution == "480p") return "1";
  if (resolution == "720p" || resolution == "1080p") return "2";
  return "3";
}

}  // namespace

namespace {

struct Version {
  unsigned major = 0, minor = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<unsigned> read_number(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  unsigned v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
  return v;
}

// "58. 42.102" -> 58.42; "4.1.3-…" -> 4.1; a lone "7" -> 7.0.
std::optional<Version> read_version(std::string_view s) {
  const auto major = read_number(s);
  if (!major) return std::nullopt;
  Version v{*major, 0};
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (const auto minor = read_number(s)) v.minor = *minor;
  }
  return v;
}

// The version after `name` at the start of a line ("libavcodec     58. 42.102 / …").
std::optional<Version> library_version(std::string_view out, std::string_view name) {
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ' ')
      return read_version(line.substr(name.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// "ffmpeg version 6.1.1-…" or "ffmpeg version n4.4 …"; a snapshot's "N-92722-g…" is none.
std::optional<Version> release_version(std::string_view out) {
  constexpr std::string_view kPrefix = "ffmpeg version ";
  if (!out.starts_with(kPrefix)) return std::nullopt;
  out.remove_prefix(kPrefix.size());
  if (out.starts_with('n')) out.remove_prefix(1);
  if (out.empty() || out.front() < '0' || out.front() > '9') return std::nullopt;
  return read_version(out);
}

}  // namespace

FfmpegFeatures ffmpeg_features(std::string_view out) {
  FfmpegFeatures f;
  const auto codec = library_version(out, "libavcodec");
  const auto filter = library_version(out, "libavfilter");
  if (codec && filter) {
    f.nvenc_numbered_presets = *codec >= Version{58, 91};
    f.ddagrab = *filter >= Version{9, 3};
  } else if (const auto release = release_version(out)) {
    f.nvenc_numbered_presets = *release >= Version{4, 3};
    f.ddagrab = *release >= Version{6, 0};
  }
  return f;
}

VideoInput gdigrab_video_input(const RecordConfig& cfg, std::optional<std::size_t> monitor_index) {
  VideoInput in;
  in.name = "gdigrab";
  if (wants_window(cfg)) {
    in.args = grab_prefix("gdigrab", cfg.fps);
    append(in.args, {"-i", "title=" + cfg.windowTitle});
  } else if (wants_region(cfg)) {
    in.args = grab_prefix("gdigrab", cfg.fps);
    append(in.args, {"-offset_x", dec(int64_t{cfg.regionX}), "-offset_y", dec(int64_t{cfg.regionY}),
                     "-video_size", size_text(cfg.regionW, cfg.regionH), "-i", "desktop"});
  } else if (monitor_index) {
    in.name = "ddagrab=framerate=" + dec(uint64_t{cfg.fps}) +
              ":output_idx=" + dec(uint64_t{*monitor_index});
    in.args = {"-f", "lavfi", "-i", in.name};
    in.gpu_frames = true;
  } else if (wants_monitor_rect(cfg)) {
    in.args = grab_prefix("gdigrab", cfg.fps);
    append(in.args,
           {"-offset_x", dec(int64_t{cfg.monitorX}), "-offset_y", dec(int64_t{cfg.monitorY}),
            "-video_size", size_text(cfg.monitorW, cfg.monitorH), "-i", "desktop"});
  } else {
    in.args = grab_prefix("gdigrab", cfg.fps);
    append(in.args, {"-i", "desktop"});
  }
  return in;
}

std::vector<VideoInput> gdigrab_video_choices(const RecordConfig& cfg,
                                              std::optional<std::size_t> monitor_index,
                                              const std::vector<Rect>& monitors,
                                              const FfmpegFeatures& features) {
  if (wants_region(cfg) && !wants_window(cfg)) {
    // Desktop duplication captures one output; a region across two is left to gdigrab.
    const Rect r = region_of(cfg);
    const auto inside = region::monitor_holding(r, monitors);
    std::vector<VideoInput> choices;
    if (inside && features.ddagrab) {
      const Rect& m = monitors[*inside];
      VideoInput dda;
      dda.name = "ddagrab=framerate=" + dec(uint64_t{cfg.fps}) +
                 ":output_idx=" + dec(uint64_t{*inside}) +
                 ":video_size=" + size_text(r.width, r.height) +
                 ":offset_x=" + dec(int64_t{r.x} - m.x) + ":offset_y=" + dec(int64_t{r.y} - m.y);
      dda.args = {"-f", "lavfi", "-i", dda.name};
      dda.gpu_frames = true;
      choices.push_back(std::move(dda));
    }
    choices.push_back(gdigrab_video_input(cfg, std::nullopt));
    return choices;
  }
  std::vector<VideoInput> choices{gdigrab_video_input(cfg, monitor_index)};
  if (!choices.front().gpu_frames) return choices;
  if (!features.ddagrab) choices.clear();
  if (*monitor_index >= monitors.size()) return choices;
  const Rect& r = monitors[*monitor_index];
  RecordConfig rect_cfg = cfg;
  rect_cfg.monitor = dec(uint64_t{*monitor_index});
  rect_cfg.monitorX = r.x;
  rect_cfg.monitorY = r.y;
  rect_cfg.monitorW = r.width;
  rect_cfg.monitorH = r.height;
  choices.push_back(gdigrab_video_input(rect_cfg, std::nullopt));
  return choices;
}

VideoInput x11grab_video_input(const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
                               const X11Facts& facts) {
  auto rect_args = [&](int32_t x, int32_t y, uint32_t w, uint32_t h) {
    Args a = grab_prefix("x11grab", cfg.fps);
    append(a, {"-video_size", size_text(w, h), "-i",
               facts.display + "+" + dec(int64_t{x}) + "," + dec(int64_t{y})});
    return a;
  };
  auto desktop_args = [&] {
    Args a = grab_prefix("x11grab", cfg.fps);
    append(a, {"-i", facts.display});
    return a;
  };

  VideoInput in;  // X11 frames always arrive in system memory
  in.name = "x11grab";
  // x11grab hands over packed BGR0. By default swscale first averages each pair of pixels
  // for the chroma in plain C; reading every pixel's chroma takes its SIMD path instead: at
  // 1080p the conversion to yuv420p costs a third less, and the chroma comes out closer to
  // an exact conversion. bicubic is FFmpeg's default algorithm, named since the flags
  // replace it.
  in.scaler_flags = "bicubic+full_chroma_inp";
  if (wants_window(cfg) && facts.window_id) {
    std::array<char, 20> hex{};
    auto res = std::to_chars(hex.data(), hex.data() + hex.size(), *facts.window_id, 16);
    in.args = grab_prefix("x11grab", cfg.fps);
    append(in.args, {"-window_id", "0x" + std::string(hex.data(), res.ptr), "-i", facts.display});
  } else if (wants_region(cfg)) {
    // x11grab's own outline of the region: a shaped window around it, never inside, so the
    // user sees what is recorded and the file does not.
    in.args = grab_prefix("x11grab", cfg.fps);
    append(in.args,
           {"-show_region", "1", "-region_border", "2", "-video_size",
            size_text(cfg.regionW, cfg.regionH), "-i",
            facts.display + "+" + dec(int64_t{cfg.regionX}) + "," + dec(int64_t{cfg.regionY})});
  } else if (monitor_index) {
    if (*monitor_index < facts.monitors.size()) {
      const Rect& r = facts.monitors[*monitor_index];
      in.args = rect_args(r.x, r.y, r.width, r.height);
    } else {
      in.args = desktop_args();
    }
  } else if (wants_monitor_rect(cfg)) {
    in.args = rect_args(cfg.monitorX, cfg.monitorY, cfg.monitorW, cfg.monitorH);
  } else {
    in.args = desktop_args();
  }
  return in;
}

std::vector<std::string> encoder_candidates(const RecordConfig& cfg) {
  // The container decides first: WebM only takes VP9, whatever the codec says.
  if (cfg.format == "webm") return {"libvpx-vp9"};
  if (cfg.codec == "h265") return {"hevc_nvenc", "hevc_amf", "hevc_qsv", "libx265"};
  if (cfg.codec == "vp9") return {"libvpx-vp9"};
  if (cfg.codec == "mpeg4") return {"mpeg4"};
  return {"h264_nvenc", "h264_amf", "h264_qsv", "libx264"};
}

std::string video_filters(const RecordConfig& cfg, bool gpu_frames) {
  std::string filters;
  if (gpu_frames) filters = "hwdownload,format=bgra";
  if (auto target = scale_target(cfg.resolution); !target.empty()) {
    if (!filters.empty()) filters += ",";
    filters += "scale=";
    filters += target;
  }
  return filters;
}

Args encoder_args(const RecordConfig& cfg, std::string_view candidate, bool gpu_frames,
                  const FfmpegFeatures& features) {
  Args a;
  if (const auto filters = video_filters(cfg, gpu_frames); !filters.empty())
    append(a, {"-vf", filters});
  append(a, video_codec_args(cfg, candidate, features));
  return a;
}

Args video_codec_args(const RecordConfig& cfg, std::string_view candidate,
                      const FfmpegFeatures& features) {
  Args a;
  append(a, {"-c:v", std::string(candidate)});

  const Family fam = family_of(candidate);
  const Level lvl = level_of(cfg);
  static constexpr Column kH26xQ{"28", "23", "18"};

  switch (fam) {
    case Family::x26x:
      append(a, {"-preset", pick({"ultrafast", "fast", "medium"}, lvl)});
      append(a, {"-crf", pick(kH26xQ, lvl)});
      break;
    case Family::nvenc:
      // The older names for the same speeds: p1 and p4 are what fast and medium became, and
      // slow (two passes) is the older set's best, standing for p6.
      append(a,
             {"-preset", features.nvenc_numbered_presets ? pick({"p1", "p4", "p6"}, lvl)
                                                         : pick({"fast", "medium", "slow"}, lvl)});
      append(a, {"-rc", "vbr", "-cq", pick(kH26xQ, lvl), "-b:v", "0"});
      break;
    case Family::amf: {
      append(a, {"-quality", pick({"speed", "balanced", "quality"}, lvl)});
      const char* qp = pick(kH26xQ, lvl);
      append(a, {"-rc", "cqp", "-qp_i", qp, "-qp_p", qp});
      break;
    }
    case Family::qsv:
      append(a, {"-preset", pick({"veryfast", "fast", "medium"}, lvl)});
      append(a, {"-global_quality", pick(kH26xQ, lvl)});
      break;
    case Family::vp9:
      // libvpx's default "good" deadline encodes 1080p at a small fraction of real time on
      // a desktop computer: a live capture then loses most of its frames. The real-time
      // deadline with a speed step per level and the frame split into rows and tile
      // columns across the cores keeps up; CRF still sets the quality. No frames are held
      // back for look-ahead, so the stop need not wait for them (nor the sound with them).
      append(a, {"-deadline", "realtime", "-cpu-used", pick({"8", "7", "6"}, lvl), "-row-mt", "1",
                 "-tile-columns", vp9_tile_columns(cfg.resolution), "-lag-in-frames", "0"});
      append(a, {"-b:v", "0", "-crf", pick({"35", "30", "24"}, lvl)});
      break;
    case Family::mpeg4:
      append(a, {"-qscale:v", pick({"8", "5", "3"}, lvl)});
      break;
    case Family::other:
      break;
  }

  if (fam == Family::x26x || fam == Family::nvenc || fam == Family::amf || fam == Family::qsv) {
    append(a, {"-pix_fmt", "yuv420p"});
  }
  return a;
}

std::string raw_sample_format(const MixFormat& fmt) {
  // Float mixes are always announced as 32-bit float.
  if (fmt.is_float) return "f32le";
  switch (fmt.bits_per_sample) {
    case 8:
      return "u8";
    case 24:
      return "s24le";
    case 32:
      return "s32le";
    default:
      return "s16le";
  }
}

namespace {
// Every audio input states its format, so FFmpeg has nothing to probe. Left to its
// defaults it reads about a second of samples first; the picture, grabbed before, then
// stands still for that long at the start of the file, and every extra encoder attempt
// pays for it again.
Args audio_input_options() {
  return {"-thread_queue_size", "512", "-probesize", "32", "-analyzeduration", "0"};
}
}  // namespace

Args system_audio_input_args(const MixFormat& fmt, const std::string& pipe_name) {
  Args a = audio_input_options();
  append(a, {"-f", raw_sample_format(fmt), "-ar", dec(uint64_t{fmt.sample_rate}), "-ac",
             dec(uint64_t{fmt.channels}), "-i", pipe_name});
  return a;
}

Args dshow_microphone_input(const std::string& mic_device) {
  Args a = audio_input_options();
  append(a, {"-f", "dshow", "-i", "audio=" + mic_device});
  return a;
}

Args pulse_microphone_input(const std::string& pulse_source) {
  Args a = audio_input_options();
  append(a, {"-f", "pulse", "-i", pulse_source});
  return a;
}

Args microphone_input_args(platform::CaptureApi api, const std::string& mic_source) {
  return api == platform::CaptureApi::Gdigrab ? dshow_microphone_input(mic_source)
                                              : pulse_microphone_input(mic_source);
}

namespace {
// A graph's scaler flags go at its head; FFmpeg's "-sws_flags" reaches only a "-vf" graph.
std::string graph_head(const std::string& scaler_flags) {
  return scaler_flags.empty() ? std::string() : "sws_flags=" + scaler_flags + ";";
}
}  // namespace

Args audio_output_args(const RecordConfig& cfg, const std::string& video_filters,
                       const std::string& scaler_flags) {
  if (!cfg.audioSystem && !cfg.audioMic) return {};  // the filters stay encoder_args' "-vf"
  const std::string codec = cfg.format == "webm" ? "libopus" : "aac";
  // The picture's filters and the sound's share one graph. FFmpeg reads a separate sound
  // input only as far as the video it has muxed, and an encoder with look-ahead (libx264 at
  // "fast" and slower, for one) holds over a second of it back: "q" at the stop would then
  // drop that much sound before the click. In one graph the sound is taken in step with the
  // picture as it is grabbed, so "q" at the click leaves the file whole up to it.
  const std::string picture = graph_head(scaler_flags) + "[0:v]" +
                              (video_filters.empty() ? "null" : video_filters) + "[vout];";
  if (cfg.audioSystem && cfg.audioMic) {
    // System audio is input 1 and the microphone input 2; both go stereo before mixing.
    return {"-filter_complex",
            picture +
                "[1:a]aformat=channel_layouts=stereo[system];[2:a]aformat=channel_layouts=stereo["
                "mic];[system][mic]amix=inputs=2:duration=longest[aout]",
            "-map",
            "[vout]",
            "-map",
            "[aout]",
            "-c:a",
            codec,
            "-b:a",
            "192k",
            "-ac",
            "2"};
  }
  return {"-filter_complex",
          picture + "[1:a]anull[aout]",
          "-map",
          "[vout]",
          "-map",
          "[aout]",
          "-c:a",
          codec,
          "-b:a",
          "128k"};
}

Args recording_args(platform::CaptureApi api, const RecordConfig& cfg, const VideoInput& video,
                    const AudioInputs& audio, std::string_view candidate,
                    const std::string& output_path, const FfmpegFeatures& features,
                    const std::optional<std::string>& push_url) {
  Args a = video.args;
  if (audio.system)
    append(a, system_audio_input_args(audio.system->format, audio.system->pipe_name));
  if (audio.microphone_pipe)
    append(a, system_audio_input_args(audio.microphone_pipe->format,
                                      audio.microphone_pipe->pipe_name));
  else if (audio.microphone)
    append(a, microphone_input_args(api, *audio.microphone));
  const bool sound = cfg.audioSystem || cfg.audioMic;
  const std::string filters = video_filters(cfg, video.gpu_frames);
  if (sound) {
    // The picture's filters move into the sound's graph (audio_output_args).
    append(a, video_codec_args(cfg, candidate, features));
  } else if (video.scaler_flags.empty()) {
    append(a, encoder_args(cfg, candidate, video.gpu_frames, features));
  } else {
    // A graph of its own even without filters: the conversion to the encoder's format is
    // one of its scalers.
    append(a, {"-vf", graph_head(video.scaler_flags) + (filters.empty() ? "null" : filters)});
    append(a, video_codec_args(cfg, candidate, features));
  }
  if (push_url) append(a, live_push_encoder_args(candidate, cfg.fps));
  append(a, video.output_args);
  append(a, audio_output_args(cfg, filters, video.scaler_flags));
  if (push_url) {
    append(a, live_push_output_args(cfg, output_path, *push_url));
  } else {
    append(a, {"-y", output_path});
  }
  return a;
}

Args live_push_encoder_args(std::string_view candidate, uint32_t fps) {
  Args a = {"-g", dec(uint64_t{fps > 0 ? fps : 30})};
  switch (family_of(candidate)) {
    case Family::x26x:
      append(a, {"-tune", "zerolatency"});
      break;
    case Family::nvenc:
      append(a, {"-zerolatency", "1"});
      break;
    case Family::amf:
      append(a, {"-usage", "lowlatency"});
      break;
    default:  // QSV has no option in every FFmpeg; MPEG-4 has no B-frames to hold back
      break;
  }
  return a;
}

namespace {
// tee reads each output as one token: quoted, the path keeps its backslashes, "|" and
// brackets; a quote inside is closed, escaped and reopened.
std::string tee_quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

Args live_push_output_args(const RecordConfig& cfg, const std::string& output_path,
                           const std::string& push_url) {
  Args a;
  // tee has no streams of its own to pick from, so the picture is named (the sound already
  // is, by the audio output).
  if (!cfg.audioSystem && !cfg.audioMic) append(a, {"-map", "0:v"});
  // A recording's parts are Matroska whatever its container, flushed twice a second as the
  // launcher asks of a part without a stream.
  const bool part = output_path.ends_with(".mkv");
  const std::string file_format = part
                                      ? "matroska:cluster_time_limit=500:cluster_size_limit=1048576"
                                      : (cfg.format == "mkv" ? "matroska" : "mp4");
  // Headers out of band, as the file wants them; dump_extra puts them back in front of
  // every key frame of the stream.
  append(a, {"-flags", "+global_header", "-f", "tee", "-y",
             "[f=" + file_format + "]" + tee_quoted(output_path) +
                 "|[f=mpegts:onfail=ignore:bsfs/v=dump_extra=freq=keyframe]" + push_url});
  return a;
}

namespace {

// The monitor the preview is limited to: only a plain decimal index inside the list counts;
// "all", words, signs and out-of-range numbers all mean the whole desktop.
std::optional<Rect> preview_monitor(const std::string& monitor, const std::vector<Rect>& monitors) {
  if (monitor == "all" || monitor.empty()) return std::nullopt;
  std::size_t n = 0;
  const char* end = monitor.data() + monitor.size();
  const auto [ptr, ec] = std::from_chars(monitor.data(), end, n);
  if (ec != std::errc() || ptr != end || n >= monitors.size()) return std::nullopt;
  return monitors[n];
}

void append_preview_output(Args& a, const std::string& out_path) {
  append(a, {"-frames:v", "1", "-vf", "scale=320:-2", "-y", out_path});
}

}  // namespace

Args gdigrab_preview_args(const std::string& monitor, const std::vector<Rect>& monitors,
                          const std::string& out_path) {
  Args a = grab_prefix("gdigrab", 1);
  if (auto r = preview_monitor(monitor, monitors)) {
    append(a, {"-offset_x", dec(int64_t{r->x}), "-offset_y", dec(int64_t{r->y}), "-video_size",
               size_text(r->width, r->height)});
  }
  append(a, {"-i", "desktop"});
  append_preview_output(a, out_path);
  return a;
}

Args x11grab_preview_args(const std::string& monitor, const std::vector<Rect>& monitors,
                          const std::string& display, const std::string& out_path) {
  Args a = grab_prefix("x11grab", 1);
  std::string input = display;
  if (auto r = preview_monitor(monitor, monitors)) {
    append(a, {"-video_size", size_text(r->width, r->height)});
    input += "+" + dec(int64_t{r->x}) + "," + dec(int64_t{r->y});
  }
  append(a, {"-i", input});
  append_preview_output(a, out_path);
  return a;
}

Args gdigrab_preview_args(const Rect& region, const std::string& out_path) {
  return gdigrab_preview_args("0", {region}, out_path);
}

Args x11grab_preview_args(const Rect& region, const std::string& display,
                          const std::string& out_path) {
  return x11grab_preview_args("0", {region}, display, out_path);
}

Args raw_frame_preview_args(uint32_t width, uint32_t height, platform::PixelLayout layout,
                            const std::string& frame_path, const std::string& out_path) {
  Args a = {"-f",          "rawvideo",
            "-pix_fmt",    raw_pixel_format(layout),
            "-video_size", size_text(width, height),
            "-i",          frame_path};
  append_preview_output(a, out_path);
  return a;
}

std::string format_candidate_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  out += "]";
  return out;
}

std::string windows_pipe_name(uint32_t pid, uint64_t counter) {
  return "\\\\.\\pipe\\" + fifo_file_name(pid, counter);
}

std::string fifo_file_name(uint32_t pid, uint64_t counter) {
  return "ekranolog_audio_" + dec(uint64_t{pid}) + "_" + dec(counter);
}

std::string video_fifo_file_name(uint32_t pid, uint64_t counter) {
  return "ekranolog_video_" + dec(uint64_t{pid}) + "_" + dec(counter);
}

std::string raw_pixel_format(platform::PixelLayout layout) {
  switch (layout) {
    case platform::PixelLayout::BGRA:
      return "bgra";
    case platform::PixelLayout::RGBx:
      return "rgb0";
    case platform::PixelLayout::RGBA:
      return "rgba";
    case platform::PixelLayout::BGRx:
      break;
  }
  return "bgr0";
}

VideoInput screen_cast_video_input(uint32_t fps, const std::string& fifo_path) {
  VideoInput in;
  in.name = "pipewire";
  // Each picture carries the wall-clock time the desktop showed it (the writer's stamp, in
  // microseconds: IVF's time base is the header's), so the sound, which is placed by the
  // picture's start, meets each picture where it was on screen. Raw frames have no stamps
  // of their own and would be stamped when read, after the desktop's delay and the pipe's.
  // The header gives size and layout; FFmpeg needs no frames to probe the rate (it would
  // otherwise wait for about twenty of them, seconds on a still screen).
  in.args = {"-fpsprobesize", "0", "-f", "ivf", "-c:v", "rawvideo", "-i", fifo_path};
  // At a constant rate FFmpeg gives each frame the next slot of the output and, without a
  // threshold, drops one only once it is over two frames behind: a picture placed a frame
  // late (two stamps in one slot) would stay late for the whole recording. Half a frame
  // behind, it is dropped, and the next picture sits where its stamp says.
  in.output_args = {"-r", dec(uint64_t{fps}), "-frame_drop_threshold", "0.5"};
  return in;
}

}  // namespace ekr::ffargs
