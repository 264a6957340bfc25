#include "recording/launcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "app/logger.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"
#include "recording/encoder_check.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/inputs.hpp"
#include "recording/region_cast.hpp"
#include "sources/ffmpeg.hpp"

namespace ekr {
namespace {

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

// Each attempt's FFmpeg reports its picture's start (input 0) in its log before it connects
// to the sound's pipes; the sound feeds read it when FFmpeg connects.
void follow_picture_start(const RecordingFeeds& feeds, const std::string& log_path) {
  for (auto* sound : {feeds.system_audio.get(), feeds.microphone.get()}) {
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
}

// The encoders to try for this file, in order.
std::vector<std::string> encoders_to_try(const RecordConfig& cfg, const std::string& ffmpeg,
                                         const std::string& output_path,
                                         const LaunchOptions& opts) {
  const auto all_candidates = ffargs::encoder_candidates(cfg);
  log::info("start_recording: kodeki do wypróbowania dla {}: {}", output_path,
            ffargs::format_candidate_list(all_candidates));
  auto candidates = skip_unavailable(all_candidates, ffmpeg, opts);
  if (!opts.prefer_encoder.empty()) {
    std::erase(candidates, opts.prefer_encoder);
    candidates.insert(candidates.begin(), opts.prefer_encoder);
  }
  return candidates;
}

// One attempt's FFmpeg: the capture and the encoder tried, writing its log to `log_path`.
struct Attempt {
  platform::Child child;
  std::vector<std::string> args;
};

// The error is the user's text; an attempt that fails here fails the whole start.
std::expected<Attempt, std::string> spawn_attempt(
    platform::CaptureApi api, const RecordConfig& cfg, const std::string& ffmpeg,
    const ffargs::VideoInput& video, const ffargs::AudioInputs& audio, const std::string& candidate,
    const std::string& output_path, const ffargs::FfmpegFeatures& features,
    const std::optional<std::string>& push_url, const std::string& log_path) {
  auto cmd = platform::hidden_command(ffmpeg);
  cmd.args =
      ffargs::recording_args(api, cfg, video, audio, candidate, output_path, features, push_url);
  if (output_path.ends_with(".mkv")) {
    // Matroska keeps a cluster in memory until it is closed (5 s or 5 MB by default): a
    // crash would lose it, and a full disk would see it land at once. Without B-frames
    // a part can be cut at the pause with its frames copied: no frame shown before the
    // cut comes after one shown after it. With a live stream the cluster limits go to
    // the file's own muxer inside tee (see live_push_output_args).
    if (push_url)
      cmd.args.insert(cmd.args.end() - 2, {"-bf", "0"});
    else
      cmd.args.insert(cmd.args.end() - 2,
                      {"-bf", "0", "-cluster_time_limit", "500", "-cluster_size_limit", "1048576"});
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
    return std::unexpected(fmt::format("Nie można uruchomić ffmpeg: {}", child.error().message));
  }
  return Attempt{std::move(*child), std::move(cmd.args)};
}

// What became of an attempt: it records, the next encoder (or the next capture) gets its
// chance, or the start fails with `error`.
enum class Verdict { recording, next_encoder, next_capture, give_up };
struct Judgement {
  Verdict verdict;
  std::string error;  // the user's text, for every verdict but recording
};

// `which` says "k/n" of the candidates for the log; `next_capture` names the capture tried
// after this one, if any.
Judgement judge_attempt(Attempt& attempt, const std::string& log_path, const LaunchOptions& opts,
                        const std::string& candidate, const std::string& which,
                        const ffargs::VideoInput& video, const ffargs::VideoInput* next_capture) {
  auto status = wait_for_start(attempt.child, log_path, opts);
  if (!status) {
    attempt.child.terminate();
    attempt.child.wait();
    return {Verdict::give_up, fmt::format("Nie można sprawdzić stanu ffmpeg: {}", status.error())};
  }
  if (!*status && !ffmpeg_ready(log_path)) {
    // Not recording after the whole limit: taken for a recording, it would fail moments
    // later (or never write a frame) while the page counts. An encoder that hangs while
    // opening (Quick Sync without its runtime) leaves the next candidate a chance; an
    // input that hangs (an audio server that never answers) fails every candidate alike.
    const bool inputs_open = inputs_opened(log_path, attempt.args);
    attempt.child.terminate();
    attempt.child.wait();
    std::string details = log_tail(log_path);
    if (details.empty()) details = "brak szczegółów";
    std::string error =
        fmt::format("FFmpeg nie rozpoczął nagrywania w ciągu {} s (kodek {}): {}",
                    std::chrono::duration<double>(opts.ready_limit).count(), candidate, details);
    log::warn("start_recording: kodek {} niedostępny ({}): {}", candidate, which, error);
    if (inputs_open) return {Verdict::next_encoder, std::move(error)};
    log::error("start_recording: wejście FFmpeg nie odpowiada: {}", error);
    return {Verdict::give_up, std::move(error)};
  }
  if (!*status) return {Verdict::recording, {}};
  std::string details = log_tail(log_path);
  if (details.empty()) details = "brak szczegółów";
  std::string error = fmt::format("FFmpeg zakończył się natychmiast (kod {}, kodek {}): {}",
                                  **status, candidate, details);
  log::warn("start_recording: kodek {} niedostępny ({}): {}", candidate, which, error);
  if (next_capture && !video_input_opened(log_path)) {
    log::warn("start_recording: przechwytywanie {} niedostępne, próbuję {}", video.name,
              next_capture->name);
    return {Verdict::next_capture, std::move(error)};
  }
  return {Verdict::next_encoder, std::move(error)};
}

}  // namespace

std::expected<RecordingProcess, std::string> start_ffmpeg(
    platform::CaptureApi api, const RecordConfig& cfg, std::optional<std::size_t> monitor_index,
    const std::vector<ffargs::Rect>& monitors, const std::string& output_path,
    const std::string& log_suffix, const std::string& log_dir, const LaunchOptions& opts,
    const std::optional<std::string>& push_url) {
  // Before any capture starts: reading the version can take a moment the first time.
  const std::string ffmpeg = sources::ffmpeg_path();
  const auto features = ffmpeg_features_for(api, ffmpeg, opts);

  auto inputs = open_inputs(api, cfg, monitor_index, monitors, features, opts.screen_cast);
  if (!inputs) return std::unexpected(inputs.error());
  const std::string log_path =
      log_dir + platform::path_separator() + "ffmpeg" + log_suffix + ".log";
  follow_picture_start(inputs->feeds, log_path);
  const auto candidates = encoders_to_try(cfg, ffmpeg, output_path, opts);

  std::string last_error = "Brak dostępnego kodeka wideo";
  const auto& videos = inputs->videos;
  const std::size_t n = candidates.size();
  for (std::size_t v = 0; v < videos.size(); ++v) {
    const auto* next_capture = v + 1 < videos.size() ? &videos[v + 1] : nullptr;
    for (std::size_t k = 0; k < n; ++k) {
      const auto& candidate = candidates[k];
      auto attempt = spawn_attempt(api, cfg, ffmpeg, videos[v], inputs->audio, candidate,
                                   output_path, features, push_url, log_path);
      if (!attempt) return std::unexpected(attempt.error());
      auto judged = judge_attempt(*attempt, log_path, opts, candidate,
                                  fmt::format("{}/{}", k + 1, n), videos[v], next_capture);
      if (judged.verdict == Verdict::recording) {
        log::info("start_recording: nagrywam kodekiem {} -> {}", candidate, output_path);
        RecordingProcess rp;
        rp.stdin_pipe = attempt->child.take_stdin();
        rp.child = std::move(attempt->child);
        rp.output_path = output_path;
        rp.log_path = log_path;
        rp.fps = cfg.fps;
        rp.encoder = candidate;
        rp.args = std::move(attempt->args);
        rp.has_audio = cfg.audioSystem || cfg.audioMic;
        rp.pushing = push_url.has_value();
        rp.feeds = std::move(inputs->feeds);
        // (X11 has x11grab's own; Windows draws none.)
        if (api == platform::CaptureApi::PipeWire && cfg.source == "region")
          rp.region_outline = region::show_region_outline(
              {cfg.regionX, cfg.regionY, cfg.regionW, cfg.regionH}, log_dir);
        return rp;
      }
      last_error = std::move(judged.error);
      if (judged.verdict == Verdict::give_up) return std::unexpected(last_error);
      if (judged.verdict == Verdict::next_capture) break;
    }
  }
  log::error("start_recording: wszystkie kodeki zawiodły: {}", last_error);
  return std::unexpected(last_error);
}

}  // namespace ekr
