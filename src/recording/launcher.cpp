#include "recording/launcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "app/logger.hpp"
#include "platform/audio.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"
#include "recording/encoder_check.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/inputs.hpp"
#include "recording/region_cast.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/windows.hpp"

namespace ekr {
namespace {

constexpr const char* kMicStartError = "Nie można uruchomić nagrywania z mikrofonu: ";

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

// Waits the fixed check, then until FFmpeg is ready, ends, or the limit passes.
std::expected<std::optional<int32_t>, std::string> wait_for_start(platform::Child& child,
                                                                  const std::string& log_path,
                                                                  const LaunchOptions& opts) {
  std::this_thread::sleep_for(opts.early_exit_check);
  const auto deadline = std::chrono::steady_clock::now() + opts.ready_limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) return status;
    if (ffmpeg_ready(log_path) || std::chrono::steady_clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Candidates the encoder check found unable to open are not tried; the last candidate (the
// software encoder) always is.
std::vector<std::string> skip_unavailable(const std::vector<std::string>& candidates,
                                          const std::string& ffmpeg, const LaunchOptions& opts) {
  if (!opts.encoders || candidates.size() < 2) return candidates;
  const auto unavailable = opts.encoders->unavailable(ffmpeg);
  std::vector<std::string> kept, skipped;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const bool last = k + 1 == candidates.size();
    (!last && unavailable.contains(candidates[k]) ? skipped : kept).push_back(candidates[k]);
  }
  if (!skipped.empty())
    log::info("start_recording: pomijam kodeki, których FFmpeg nie otwiera na tym komputerze: {}",
              ffargs::format_candidate_list(skipped));
  return kept;
}

// What this FFmpeg lacks of the argument lists, said once per start that has to do without.
ffargs::FfmpegFeatures ffmpeg_features_for(platform::CaptureApi api, const std::string& ffmpeg,
                                           const LaunchOptions& opts) {
  const auto features = opts.encoders
                            ? opts.encoders->features(ffmpeg)
                            : ffargs::ffmpeg_features(read_ffmpeg_version(ffmpeg).value_or(""));
  std::vector<std::string> missing;
  // Only the Windows inputs use ddagrab.
  if (!features.ddagrab && api == platform::CaptureApi::Gdigrab)
    missing.emplace_back("ddagrab (monitor jako prostokąt gdigrab)");
  if (!features.nvenc_numbered_presets)
    missing.emplace_back("presetów NVENC p1-p7 (fast/medium/slow)");
  if (!missing.empty())
    log::info("start_recording: ta wersja FFmpeg nie ma {}", fmt::join(missing, ", "));
  return features;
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

}  // namespace

std::expected<RecordingProcess, std::string> start_ffmpeg(
    const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const std::string& output_path,
    const std::string& log_suffix, const std::string& log_dir, const LaunchOptions& opts,
    const std::optional<std::string>& push_url) {
  const auto api = platform::capture_api();
  // Before any capture starts: reading the version can take a moment the first time.
  const std::string ffmpeg = sources::ffmpeg_path();
  const auto features = ffmpeg_features_for(api, ffmpeg, opts);

  std::unique_ptr<SoundFeed> audio;
  if (cfg.audioSystem) {
    auto started = start_system_audio(cfg.audioDevice);
    if (!started) return std::unexpected(started.error());
    audio = std::move(*started);
  }
  // From here on every early return releases the audio threads through `audio`.

  std::shared_ptr<ScreenCastFeed> cast;
  if (api == platform::CaptureApi::PipeWire && opts.screen_cast) {
    // The grant of the whole recording: a resume never shows the desktop's dialog again.
    if (auto resumed = opts.screen_cast->resume(); !resumed)
      return std::unexpected(resumed.error());
    cast = opts.screen_cast;
  } else if (api == platform::CaptureApi::PipeWire) {
    auto started = cfg.source == "region"
                       ? start_region_cast(cfg, monitors)
                       : start_screen_cast(cfg, screen_cast_token_key(cfg, monitor_index));
    if (!started) return std::unexpected(started.error());
    cast = std::move(*started);
  }
  auto videos = cast ? std::expected<std::vector<ffargs::VideoInput>, std::string>(
                           std::vector{screen_cast_input(*cast)})
                     : video_inputs(api, cfg, monitor_index, monitors, features);
  if (!videos) return std::unexpected(videos.error());
  ffargs::AudioInputs audio_in;
  if (audio) audio_in.system = {audio->format(), audio->pipe_name()};
  std::unique_ptr<SoundFeed> mic;
  if (cfg.audioMic) {
    if (api == platform::CaptureApi::Gdigrab) {
      audio_in.microphone = cfg.micDevice;
    } else {
      // Read by us, the microphone's sound is placed where the picture shows it, as the
      // system sound is; FFmpeg's own input starts its time line at its first packet, and
      // a source that is slow to start (or has a gap) puts every sound early in the file.
      // Failing that, FFmpeg reads it, and says so itself if it cannot either.
      const std::string source = platform::resolve_microphone(cfg.micDevice);
      if (auto started = start_microphone_audio(source)) {
        mic = std::move(*started);
        audio_in.microphone_pipe = {mic->format(), mic->pipe_name()};
      } else if (started.error().starts_with(platform::kServerNotAnswering)) {
        // FFmpeg's own input would wait on the same server until the start's limit and then
        // fail without saying why.
        log::error("start_recording: mikrofon {}: {}", source, started.error());
        return std::unexpected(fmt::format("{}{}", kMicStartError, started.error()));
      } else {
        log::warn("start_recording: mikrofon {} przez FFmpeg: {}", source, started.error());
        audio_in.microphone = source;
      }
    }
  }

  const std::string log_path =
      log_dir + platform::path_separator() + "ffmpeg" + log_suffix + ".log";
  // Each attempt's FFmpeg reports its picture's start (input 0) in this log before it
  // connects to the sound's pipes; the captures read it when FFmpeg connects.
  for (auto* sound : {audio.get(), mic.get()}) {
    if (!sound) continue;
    sound->picture->follow([log_path]() -> std::optional<audio::PictureClock::WallTime> {
      const auto log = platform::read_file(log_path);
      if (!log) return std::nullopt;
      const auto start = input_start_seconds(*log, 0);
      if (!start) return std::nullopt;
      return audio::PictureClock::WallTime(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(*start)));
    });
  }
  const auto all_candidates = ffargs::encoder_candidates(cfg);
  log::info("start_recording: kodeki do wypróbowania dla {}: {}", output_path,
            ffargs::format_candidate_list(all_candidates));
  auto candidates = skip_unavailable(all_candidates, ffmpeg, opts);
  if (!opts.prefer_encoder.empty()) {
    std::erase(candidates, opts.prefer_encoder);
    candidates.insert(candidates.begin(), opts.prefer_encoder);
  }

  std::string last_error = "Brak dostępnego kodeka wideo";
  const std::size_t n = candidates.size();
  for (std::size_t v = 0; v < videos->size(); ++v) {
    const auto& video = (*videos)[v];
    for (std::size_t k = 0; k < n; ++k) {
      const auto& candidate = candidates[k];
      auto cmd = platform::hidden_command(ffmpeg);
      cmd.args = ffargs::recording_args(api, cfg, video, audio_in, candidate, output_path, features,
                                        push_url);
      if (output_path.ends_with(".mkv")) {
        // Matroska keeps a cluster in memory until it is closed (5 s or 5 MB by default): a
        // crash would lose it, and a full disk would see it land at once. Without B-frames
        // a part can be cut at the pause with its frames copied: no frame shown before the
        // cut comes after one shown after it. With a live stream the cluster limits go to
        // the file's own muxer inside tee (see live_push_output_args).
        if (push_url)
          cmd.args.insert(cmd.args.end() - 2, {"-bf", "0"});
        else
          cmd.args.insert(cmd.args.end() - 2, {"-bf", "0", "-cluster_time_limit", "500",
                                               "-cluster_size_limit", "1048576"});
      }

      auto log_file = platform::create_truncated(log_path);
      if (!log_file)
        return std::unexpected(fmt::format("Nie można utworzyć logu ffmpeg: {}", log_file.error()));

      auto child = platform::spawn_with_stdin_pipe(cmd, *log_file);
      log_file->reset();
      if (!child) {
        if (child.error().not_found)
          return std::unexpected(
              fmt::format("FFmpeg nie znaleziony pod ścieżką: {}. Sprawdź instalację.", ffmpeg));
        return std::unexpected(
            fmt::format("Nie można uruchomić ffmpeg: {}", child.error().message));
      }

      auto status = wait_for_start(*child, log_path, opts);
      if (!status) {
        child->terminate();
        child->wait();
        return std::unexpected(fmt::format("Nie można sprawdzić stanu ffmpeg: {}", status.error()));
      }
      if (!*status && !ffmpeg_ready(log_path)) {
        // Not recording after the whole limit: taken for a recording, it would fail moments
        // later (or never write a frame) while the page counts. An encoder that hangs while
        // opening (Quick Sync without its runtime) leaves the next candidate a chance; an
        // input that hangs (an audio server that never answers) fails every candidate alike.
        const bool inputs_open = inputs_opened(log_path, cmd.args);
        child->terminate();
        child->wait();
        std::string details = log_tail(log_path);
        if (details.empty()) details = "brak szczegółów";
        last_error = fmt::format("FFmpeg nie rozpoczął nagrywania w ciągu {} s (kodek {}): {}",
                                 std::chrono::duration<double>(opts.ready_limit).count(), candidate,
                                 details);
        log::warn("start_recording: kodek {} niedostępny ({}/{}): {}", candidate, k + 1, n,
                  last_error);
        if (inputs_open) continue;
        log::error("start_recording: wejście FFmpeg nie odpowiada: {}", last_error);
        return std::unexpected(last_error);
      }
      if (!*status) {
        log::info("start_recording: nagrywam kodekiem {} -> {}", candidate, output_path);
        RecordingProcess rp;
        rp.stdin_pipe = child->take_stdin();
        rp.child = std::move(*child);
        rp.output_path = output_path;
        rp.log_path = log_path;
        rp.fps = cfg.fps;
        rp.encoder = candidate;
        rp.args = cmd.args;
        rp.has_audio = cfg.audioSystem || cfg.audioMic;
        rp.pushing = push_url.has_value();
        rp.system_audio = std::move(audio);
        rp.microphone = std::move(mic);
        rp.screen_cast = std::move(cast);
        // (X11 has x11grab's own; Windows draws none.)
        if (api == platform::CaptureApi::PipeWire && cfg.source == "region")
          rp.region_outline = region::show_region_outline(
              {cfg.regionX, cfg.regionY, cfg.regionW, cfg.regionH}, log_dir);
        return rp;
      }
      std::string details = log_tail(log_path);
      if (details.empty()) details = "brak szczegółów";
      last_error = fmt::format("FFmpeg zakończył się natychmiast (kod {}, kodek {}): {}", **status,
                               candidate, details);
      log::warn("start_recording: kodek {} niedostępny ({}/{}): {}", candidate, k + 1, n,
                last_error);
      if (v + 1 < videos->size() && !video_input_opened(log_path)) {
        log::warn("start_recording: przechwytywanie {} niedostępne, próbuję {}", video.name,
                  (*videos)[v + 1].name);
        break;
      }
    }
  }
  log::error("start_recording: wszystkie kodeki zawiodły: {}", last_error);
  return std::unexpected(last_error);
}

}  // namespace ekr
