#include "recording/inputs.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/logger.hpp"
#include "platform/audio.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "recording/region_cast.hpp"
#include "sources/window_list.hpp"

namespace ekr {
namespace {
// Number the pipes of this program run; every start takes a new value, also one whose launch
// fails afterwards.
std::atomic<uint64_t> g_pipe_counter{0};
std::atomic<uint64_t> g_fifo_counter{0};

constexpr const char* kMicStartError = "Nie można uruchomić nagrywania z mikrofonu: ";
}  // namespace

std::expected<std::string, std::string> audio_pipe_name(platform::CaptureApi api,
                                                        uint64_t counter) {
  const uint32_t pid = platform::process_id();
  if (api == platform::CaptureApi::Gdigrab) return ffargs::windows_pipe_name(pid, counter);
  // A FIFO is a file: in a folder of a shared name someone else could plant one.
  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + platform::path_separator() + ffargs::fifo_file_name(pid, counter);
}

PipeMaker sound_pipe_maker(platform::CaptureApi api) {
  return [api]() -> std::expected<std::unique_ptr<platform::PipeServer>, std::string> {
    auto name = audio_pipe_name(api, g_pipe_counter.fetch_add(1));
    if (!name) return std::unexpected(name.error());
    return platform::create_pipe(*name);
  };
}

// A FIFO of its own for each part (and each recording), in the private runtime folder.
PipeMaker video_pipe_maker() {
  return []() -> std::expected<std::unique_ptr<platform::PipeServer>, std::string> {
    auto dir = platform::private_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return platform::create_pipe(
        *dir + platform::path_separator() +
        ffargs::video_fifo_file_name(platform::process_id(), g_fifo_counter.fetch_add(1)));
  };
}

std::string screen_cast_token_key(const RecordConfig& cfg, std::optional<std::size_t> per_monitor) {
  if (cfg.source == "window") return "window";
  if (per_monitor) return fmt::format("monitor{}", *per_monitor + 1);
  return "monitor";
}

std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast(
    const RecordConfig& cfg, const std::string& token_key, const CastCut& cut) {
  platform::ScreenCastRequest req;
  req.window = cfg.source == "window";
  req.max_fps = cfg.fps;
  return start_screen_cast_feed(
      req, token_key, video_pipe_maker(),
      [&](const GrantedCast& granted) -> std::expected<std::optional<CastCrop>, std::string> {
        log::info("start_recording: obraz z portalu {}x{} ({})", granted.first.width,
                  granted.first.height, ffargs::raw_pixel_format(granted.first.layout));
        if (!cut) return std::nullopt;
        return cut(granted);
      });
}

ffargs::VideoInput screen_cast_input(const ScreenCastFeed& feed) {
  const CastPicture p = feed.picture();
  return ffargs::screen_cast_video_input(p.fps, p.pipe_name);
}

RecordingFeeds::RecordingFeeds(RecordingFeeds&& other) noexcept
    : screen_cast(std::move(other.screen_cast)),
      system_audio(std::move(other.system_audio)),
      microphone(std::move(other.microphone)) {}

RecordingFeeds& RecordingFeeds::operator=(RecordingFeeds&& other) noexcept {
  if (this != &other) {
    release();
    screen_cast = std::move(other.screen_cast);
    system_audio = std::move(other.system_audio);
    microphone = std::move(other.microphone);
  }
  return *this;
}

void RecordingFeeds::release(bool end_picture_part) {
  if (end_picture_part && screen_cast) screen_cast->pause();
  screen_cast.reset();
  system_audio.reset();  // stop flag, join capture, then keep-alive
  microphone.reset();
}

namespace {

std::expected<std::vector<ffargs::VideoInput>, std::string> video_inputs(
    platform::CaptureApi api, const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const ffargs::FfmpegFeatures& features) {
  if (api == platform::CaptureApi::Gdigrab) {
    auto choices = ffargs::gdigrab_video_choices(cfg, monitor_index, monitors, features);
    // Without desktop duplication a monitor is only its rectangle, and this one is gone.
    if (choices.empty())
      return std::unexpected(
          fmt::format("Nie znaleziono monitora do nagrania: {}", *monitor_index + 1));
    return choices;
  }
  ffargs::X11Facts facts;
  facts.display = platform::display_name();
  if (cfg.source == "window" && !cfg.windowTitle.empty()) {
    facts.window_id = sources::find_window_by_title(cfg.windowTitle);
    // Recording something else than the chosen window would be worse than not starting.
    if (!facts.window_id)
      return std::unexpected(fmt::format("Nie znaleziono okna do nagrania: {}", cfg.windowTitle));
  } else if (monitor_index) {
    facts.monitors = monitors;
    // A monitor unplugged since the page listed them: the whole desktop is not what was asked.
    if (*monitor_index >= facts.monitors.size())
      return std::unexpected(
          fmt::format("Nie znaleziono monitora do nagrania: {}", *monitor_index + 1));
  }
  return std::vector{ffargs::x11grab_video_input(cfg, monitor_index, facts)};
}

// A region on Wayland: the stream of the monitor that holds it, only the region's part
// written for FFmpeg.
std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_region_cast(
    const RecordConfig& cfg, const std::vector<ffargs::Rect>& monitors) {
  const ffargs::Rect region{cfg.regionX, cfg.regionY, cfg.regionW, cfg.regionH};
  const auto stream = region::region_stream(region, monitors);
  if (!stream) return std::unexpected(stream.error());
  return start_screen_cast(
      cfg, stream->token_key,
      [&](const GrantedCast& granted) -> std::expected<std::optional<CastCrop>, std::string> {
        auto crop = region::region_crop(region, monitors, *stream, granted.cast->source(),
                                        granted.first.width, granted.first.height);
        if (!crop) return std::unexpected(crop.error());
        return CastCrop{crop->x, crop->y, crop->width, crop->height};
      });
}

// The microphone: read by us where the platform can, else by FFmpeg itself. The error is
// the full user text.
std::expected<void, std::string> open_microphone_input(platform::CaptureApi api,
                                                       const RecordConfig& cfg,
                                                       RecordingInputs& in) {
  if (api == platform::CaptureApi::Gdigrab) {
    in.audio.microphone = cfg.micDevice;
    return {};
  }
  // Read by us, the microphone's sound is placed where the picture shows it, as the
  // system sound is; FFmpeg's own input starts its time line at its first packet, and
  // a source that is slow to start (or has a gap) puts every sound early in the file.
  // Failing that, FFmpeg reads it, and says so itself if it cannot either.
  const std::string source = platform::resolve_microphone(cfg.micDevice);
  if (auto started = start_microphone_sound(source, sound_pipe_maker(api))) {
    in.feeds.microphone = std::move(*started);
    in.audio.microphone_pipe = {in.feeds.microphone->format(), in.feeds.microphone->pipe_name()};
  } else if (started.error().starts_with(platform::kServerNotAnswering)) {
    // FFmpeg's own input would wait on the same server until the start's limit and then
    // fail without saying why.
    log::error("start_recording: mikrofon {}: {}", source, started.error());
    return std::unexpected(fmt::format("{}{}", kMicStartError, started.error()));
  } else {
    log::warn("start_recording: mikrofon {} przez FFmpeg: {}", source, started.error());
    in.audio.microphone = source;
  }
  return {};
}

}  // namespace

std::expected<RecordingInputs, std::string> open_inputs(
    platform::CaptureApi api, const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const ffargs::FfmpegFeatures& features,
    const std::shared_ptr<ScreenCastFeed>& resumed_cast) {
  // From here on every early return releases what did start through `in.feeds`.
  RecordingInputs in;
  if (cfg.audioSystem) {
    auto started = start_system_sound(cfg.audioDevice, sound_pipe_maker(api));
    if (!started) return std::unexpected(started.error());
    in.feeds.system_audio = std::move(*started);
  }

  if (api == platform::CaptureApi::PipeWire && resumed_cast) {
    // The grant of the whole recording: a resume never shows the desktop's dialog again.
    if (auto resumed = resumed_cast->resume(); !resumed) return std::unexpected(resumed.error());
    in.feeds.screen_cast = resumed_cast;
  } else if (api == platform::CaptureApi::PipeWire) {
    auto started = cfg.source == "region"
                       ? start_region_cast(cfg, monitors)
                       : start_screen_cast(cfg, screen_cast_token_key(cfg, monitor_index));
    if (!started) return std::unexpected(started.error());
    in.feeds.screen_cast = std::move(*started);
  }
  if (in.feeds.screen_cast) {
    in.videos = {screen_cast_input(*in.feeds.screen_cast)};
  } else {
    auto videos = video_inputs(api, cfg, monitor_index, monitors, features);
    if (!videos) return std::unexpected(videos.error());
    in.videos = std::move(*videos);
  }
  if (in.feeds.system_audio)
    in.audio.system = {in.feeds.system_audio->format(), in.feeds.system_audio->pipe_name()};
  if (cfg.audioMic)
    if (auto mic = open_microphone_input(api, cfg, in); !mic) return std::unexpected(mic.error());
  return in;
}

}  // namespace ekr
