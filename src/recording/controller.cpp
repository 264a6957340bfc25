#include "recording/controller.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <thread>
#include <utility>

#include "app/logger.hpp"
#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/file_name.hpp"
#include "recording/lan_push.hpp"
#include "recording/output_check.hpp"
#include "recording/pace.hpp"
#include "recording/region.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/folders.hpp"
#include "sources/monitors.hpp"

namespace ekr {
namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

std::tm local_now() {
  // std::localtime shares one buffer; keep its use to one thread at a time.
  static std::mutex m;
  std::lock_guard lock(m);
  const std::time_t now = std::time(nullptr);
  return *std::localtime(&now);
}

// "+" then digits only, as an unsigned machine word.
std::optional<std::size_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void ask_to_finish(RecordingProcess& p) {
  platform::UniqueFd in = std::move(p.stdin_pipe);
  if (in.valid()) {
    (void)platform::write_all(in, "q");  // FFmpeg may already have ended
    in.reset();
  }
  // A region's outline leaves the screen as the picture ends.
  p.region_outline = platform::Child();
  // The end of the video input, should "q" not be read; the cast itself stays with the
  // recording until its stop.
  p.feeds.release(true);
}

uint64_t whole_mb(uint64_t bytes) { return bytes >> 20; }

std::vector<ffargs::Rect> rects_of(const std::vector<sources::MonitorInfo>& infos) {
  std::vector<ffargs::Rect> rects;
  for (const auto& m : infos) rects.push_back({m.x, m.y, m.width, m.height});
  return rects;
}

// One entry per output file: the picture each FFmpeg captures.
std::vector<SourceSize> capture_sizes(const RecordConfig& cfg,
                                      const std::vector<ffargs::Rect>& monitors) {
  if (cfg.source == "region") return {{cfg.regionW, cfg.regionH}};
  if (cfg.monitorW > 0 && cfg.monitorH > 0) return {{cfg.monitorW, cfg.monitorH}};
  if (monitors.empty()) return {{1920, 1080}};
  if (cfg.perScreen && cfg.monitor == "all") {
    std::vector<SourceSize> sizes;
    for (const auto& m : monitors) sizes.push_back({m.width, m.height});
    return sizes;
  }
  // The whole desktop (or a window on it): the monitors' combined area is the most it can be.
  uint64_t area = 0;
  for (const auto& m : monitors) area += static_cast<uint64_t>(m.width) * m.height;
  const auto& first = monitors.front();
  const uint32_t h = first.height > 0 ? first.height : 1080;
  return {{static_cast<uint32_t>(area / h), h}};
}

// Refuses a start on a disk already below the floor; warns when the space left above the
// floor holds less than a few minutes of this recording. Unknown free space checks nothing.
std::expected<std::string, std::string> check_free_space(const AppState& state,
                                                         const RecordConfig& cfg,
                                                         const std::vector<ffargs::Rect>& monitors,
                                                         const std::string& folder) {
  constexpr uint64_t kWarnSeconds = 5 * 60;
  const auto free = platform::free_space(folder);
  if (!free) return std::string();
  const uint64_t floor = free_space_floor(state);
  if (*free < floor) {
    log::warn("start_recording: za mało miejsca w {}: {} MB wolne", folder, whole_mb(*free));
    return std::unexpected(
        fmt::format("Za mało miejsca na dysku: w folderze {} zostało {} MB, a nagrywanie wymaga co "
                    "najmniej {} MB wolnego miejsca.",
                    folder, whole_mb(*free), whole_mb(floor)));
  }
  const uint64_t rate = estimated_bytes_per_second(cfg, capture_sizes(cfg, monitors));
  const uint64_t seconds = (*free - floor) / rate;
  if (seconds >= kWarnSeconds) return std::string();
  log::warn("start_recording: mało miejsca w {}: {} MB wolne, około {} s nagrywania", folder,
            whole_mb(*free), seconds);
  const std::string how_long = seconds < 60 ? std::string("mniej niż minutę")
                                            : fmt::format("około {} min", (seconds + 30) / 60);
  return fmt::format(
      "Mało miejsca na dysku: w folderze {} zostało {} MB, to starczy na {} "
      "nagrywania.",
      folder, whole_mb(*free), how_long);
}

// FFmpeg has opened its inputs by now, so whether the system sound could be captured is
// known or about to be; a recording whose sound will be silence says so at its start.
void add_silence_warnings(const std::vector<RecordingProcess>& processes, std::string& warning) {
  constexpr auto kLimit = std::chrono::seconds(2);
  for (const auto& p : processes) {
    if (!p.feeds.system_audio) continue;
    const auto text = p.feeds.system_audio->silence_warning(kLimit);
    if (!text || warning.find(*text) != std::string::npos) continue;
    warning += warning.empty() ? *text : " " + *text;
  }
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file whose encoder could not keep up: the share of its frames that are missing (or
// repeats), and the sound before the stop that FFmpeg had not written when told to finish.
void add_shortfall_warnings(const RecordingProcess& p, const std::string& told, double sound_left_s,
                            std::vector<std::string>& warnings) {
  // Grabbing jitter costs a frame now and then; this much is what a user sees.
  constexpr double kLostToTell = 0.05;
  constexpr double kLostToTellAfterWarning = 0.01;
  const std::string name = file_name_of(told);
  const auto tail = platform::read_file(p.log_path, 4096);
  const auto final_stats = tail ? last_progress(*tail) : std::nullopt;
  const auto lost = final_stats ? frames_lost_share(*final_stats, p.fps) : std::nullopt;
  if (lost && *lost >= (p.pace.warned ? kLostToTellAfterWarning : kLostToTell)) {
    const auto percent = static_cast<int>(std::lround(*lost * 100));
    log::warn("stop_recording: w {} brakuje {}% klatek (koder nie nadążał)", p.output_path,
              percent);
    warnings.push_back(fmt::format("{} W pliku {} brakuje około {}% klatek.", kEncoderBehindWarning,
                                   name, std::max(percent, 1)));
  }
  if (sound_left_s > 0) {
    log::warn("stop_recording: w {} brakuje ostatnich {:.1f} s dźwięku sprzed zatrzymania",
              p.output_path, sound_left_s);
    warnings.push_back(fmt::format(
        "W pliku {} brakuje ostatnich {:.1f} s dźwięku sprzed zatrzymania: koder nie zdążył "
        "ich zapisać.",
        name, sound_left_s));
  }
}

// Runs the body with the main lock held; a body that throws poisons the lock.
template <typename F>
auto with_main_lock(AppState& state, F&& body) -> decltype(body()) {
  std::lock_guard lock(state.main_mutex);
  if (state.poisoned) return std::unexpected(std::string(kPoisoned));
  try {
    return body();
  } catch (const std::exception& e) {
    state.poisoned = true;
    return std::unexpected(std::string(e.what()));
  }
}

// Starts the next part of every output (the first at the start); on failure what started
// of this round still runs and the failure is returned.
std::expected<void, std::string> start_parts(AppState& state) {
  RecordingState& rs = state.rec;
  SegmentedRecording& parts = rs.parts;
  for (auto& out : parts.outputs) {
    auto part = begin_segment(out);
    if (!part) return std::unexpected(part.error());
    LaunchOptions opts = state.launch;
    opts.prefer_encoder = out.manifest.encoder;
    opts.screen_cast = out.screen_cast;
    auto p = start_ffmpeg(parts.api, parts.config, out.monitor_index, parts.monitors, *part,
                          out.log_suffix, parts.log_dir, opts, out.push_url);
    if (!p) return std::unexpected(p.error());
    out.screen_cast = p->feeds.screen_cast;
    note_segment_writer(out, p->child.pid(), p->encoder, p->args);
    rs.processes.push_back(std::move(*p));
  }
  // The part's time begins at its first frame, which FFmpeg grabbed a moment ago.
  parts.part_began = std::chrono::steady_clock::now();
  if (!rs.processes.empty()) {
    if (const auto log = platform::read_file(rs.processes.front().log_path))
      if (const auto start = input_start_seconds(*log, 0)) {
        const std::chrono::duration<double> now =
            std::chrono::system_clock::now().time_since_epoch();
        const double age = now.count() - *start;
        if (age > 0 && age < 30)
          parts.part_began -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(age));
      }
  }
  return {};
}

std::expected<RecordResult, std::string> close_parts(AppState& state, bool let_catch_up);

// The instant of a pause or stop, for each running part: what FFmpeg records after it,
// until it reads "q" (or while one behind writes out its sound), is not part of the recording.
void note_part_ends(RecordingState& rs) {
  for (std::size_t i = 0; i < rs.processes.size() && i < rs.parts.outputs.size(); ++i)
    note_segment_end(rs.parts.outputs[i], rs.processes[i].log_path);
}

// Joins each output's parts into its file and forgets them; `closed` is how the last parts
// ended. Parts that cannot be joined stay in their folder, which the answer names.
std::expected<RecordResult, std::string> join_parts(
    AppState& state, const std::expected<RecordResult, std::string>& closed) {
  auto outputs = std::move(state.rec.parts.outputs);
  state.rec.parts = SegmentedRecording{};
  // The desktop's casts end with the recording, before the join (which may take a while).
  for (auto& out : outputs) out.screen_cast.reset();
  const std::string ffmpeg = sources::ffmpeg_path();
  std::vector<std::string> paths, failures;
  for (const auto& out : outputs) {
    if (auto joined = finish_segmented_output(ffmpeg, out))
      paths.push_back(joined->path);
    else
      failures.push_back(joined.error());
  }
  if (!closed) {
    std::string text = closed.error();
    if (!paths.empty()) text += fmt::format("\nZapisano: {}", fmt::join(paths, ", "));
    if (!failures.empty()) text += "\n" + fmt::format("{}", fmt::join(failures, "\n"));
    return std::unexpected(text);
  }
  if (!failures.empty()) return std::unexpected(fmt::format("{}", fmt::join(failures, "\n")));
  return RecordResult{"stopped", std::move(paths), closed->warning};
}

}  // namespace

nlohmann::ordered_json to_json(const PauseState& p) {
  nlohmann::ordered_json j;
  j["paused"] = p.paused;
  j["seconds"] = p.seconds;
  return j;
}

nlohmann::ordered_json to_json(const RecordResult& r) {
  nlohmann::ordered_json j;
  j["status"] = r.status;
  j["path"] =
      r.paths.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.paths.front());
  j["paths"] = r.paths;
  if (!r.warning.empty()) j["warning"] = r.warning;
  return j;
}

std::string output_extension(const std::string& format) {
  if (format == "webm") return "webm";
  if (format == "mkv") return "mkv";
  return "mp4";
}

std::string per_monitor_path(const std::string& path, std::size_t index) {
  const auto dot = path.rfind('.');
  const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  return fmt::format("{}_mon{}{}", stem, index + 1, ext);
}

std::string free_output_path(const std::string& stem, const std::string& ext, std::size_t monitors,
                             const std::function<bool(const std::string&)>& taken) {
  for (std::size_t n = 1;; ++n) {
    const std::string path =
        n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}_{}.{}", stem, n, ext);
    bool free = true;
    if (monitors == 0) {
      free = !taken(path);
    } else {
      for (std::size_t i = 0; i < monitors && free; ++i) free = !taken(per_monitor_path(path, i));
    }
    if (free) return path;
  }
}

std::optional<std::size_t> single_monitor_index(const RecordConfig& cfg) {
  if (cfg.monitor == "all" || cfg.source == "region") return std::nullopt;
  if (cfg.monitorW > 0 && cfg.monitorH > 0) return std::nullopt;
  return parse_unsigned(cfg.monitor).value_or(0);
}

std::string monitor_name(const RecordConfig& cfg,
                         const std::vector<sources::MonitorInfo>& monitors) {
  if (cfg.monitor == "all") return "all";
  if (cfg.monitorW > 0 && cfg.monitorH > 0) {
    for (const auto& m : monitors)
      if (m.x == cfg.monitorX && m.y == cfg.monitorY && m.width == cfg.monitorW &&
          m.height == cfg.monitorH)
        return m.label;
  } else if (const auto i = single_monitor_index(cfg); i && *i < monitors.size()) {
    return monitors[*i].label;
  }
  return cfg.monitor;
}

// A name is taken by a file, or by the parts of a recording still to be joined into it.
bool name_taken(const std::string& p) {
  return platform::path_exists(p) || platform::path_exists(segment_folder(p));
}

OutputPlan plan_output(const RecordConfig& cfg, const std::vector<sources::MonitorInfo>& monitors,
                       const std::tm& now, std::size_t files_per_monitor,
                       const std::function<bool(const std::string&)>& taken) {
  const std::string sep = platform::path_separator();
  OutputPlan plan;
  plan.folder = cfg.outputDir.empty() ? sources::get_default_output_dir()
                                      : sources::expand_typed_folder(cfg.outputDir);
  const RelativeName name = expand_file_pattern(
      cfg.filenamePattern, {now, cfg.codec, cfg.fps, cfg.source, monitor_name(cfg, monitors)});
  plan.dir = plan.folder;
  std::string relative;
  for (const auto& f : name.folders) {
    plan.dir += sep + f;
    relative += f + sep;
  }
  plan.path = free_output_path(plan.dir + sep + name.stem, output_extension(cfg.format),
                               files_per_monitor, taken);
  const std::string first = files_per_monitor > 0 ? per_monitor_path(plan.path, 0) : plan.path;
  plan.name = relative + first.substr(plan.dir.size() + sep.size());
  return plan;
}

std::expected<nlohmann::ordered_json, std::string> preview_file_name(const std::string& config) {
  auto parsed = parse_record_config(config);
  if (!parsed)
    return std::unexpected(fmt::format("Nieprawidłowa konfiguracja: {}", parsed.error()));
  const auto infos = sources::monitor_infos(platform::read_monitors());
  const bool per_screen =
      parsed->perScreen && parsed->monitor == "all" && parsed->source != "region";
  const OutputPlan plan =
      plan_output(*parsed, infos, local_now(), per_screen ? infos.size() : 0, name_taken);
  nlohmann::ordered_json j;
  j["name"] = plan.name;
  j["path"] = per_screen && !infos.empty() ? per_monitor_path(plan.path, 0) : plan.path;
  return j;
}

void discard_processes(RecordingState& rs) {
  for (auto& p : rs.processes) {
    auto st = p.child.try_wait();
    if (!st || !*st) {
      p.child.terminate();
      p.child.wait();
    }
    p.stdin_pipe.reset();
    p.feeds.release();
  }
  rs.processes.clear();
}

std::expected<RecordResult, std::string> start_recording(AppState& state,
                                                         const std::string& config) {
  auto parsed = parse_record_config(config);
  if (!parsed)
    return std::unexpected(fmt::format("Nieprawidłowa konfiguracja: {}", parsed.error()));
  RecordConfig& cfg = *parsed;
  log::info(
      "start_recording: source={} monitor={} codec={} quality={} fps={} audio_system={} "
      "audio_mic={}",
      cfg.source, cfg.monitor, cfg.codec, cfg.quality, cfg.fps, cfg.audioSystem, cfg.audioMic);
  const auto api = platform::capture_api();

  auto log_dir = platform::app_log_dir();
  if (!log_dir) return std::unexpected(log_dir.error());
  if (auto r = platform::create_dirs(*log_dir); !r) return std::unexpected(r.error());

  return with_main_lock(state, [&]() -> std::expected<RecordResult, std::string> {
    RecordingState& rs = state.rec;
    // A start queued behind the quit would leave a recorder nobody stops.
    if (state.exiting)
      return std::unexpected("Ekranolog jest zamykany — nagrywanie nie zostanie rozpoczęte");
    if (rs.recording) return std::unexpected("Nagrywanie już trwa");
    if (cfg.audioMic && cfg.micDevice.empty())
      return std::unexpected("Wybierz mikrofon do nagrywania.");

    rs.ended_early.reset();  // the page has moved on from a recording that ended by itself
    // One reading of the monitors for the whole start: the size estimate, the number of
    // files, the name and every FFmpeg's input agree even if a monitor comes or goes meanwhile.
    const auto infos = sources::monitor_infos(platform::read_monitors());
    const auto monitors = rects_of(infos);
    if (cfg.source == "region") {
      // A drawn rectangle comes from the current desktop, a typed or kept one may not; both
      // meet the same rules, and the file is of exactly the fitted rectangle.
      auto fitted =
          region::fit_region({cfg.regionX, cfg.regionY, cfg.regionW, cfg.regionH}, monitors);
      if (!fitted) return std::unexpected(fitted.error());
      if (api == platform::CaptureApi::PipeWire && !region::monitor_holding(*fitted, monitors))
        return std::unexpected(std::string(region::kOneMonitorOnWayland));
      log::info("start_recording: obszar {}", region::describe(*fitted));
      cfg.regionX = fitted->x;
      cfg.regionY = fitted->y;
      cfg.regionW = fitted->width;
      cfg.regionH = fitted->height;
    }
    // A region is one file whatever the switch says.
    const bool per_screen = cfg.perScreen && cfg.monitor == "all" && cfg.source != "region";
    const OutputPlan plan =
        plan_output(cfg, infos, local_now(), per_screen ? monitors.size() : 0, name_taken);
    const std::string& folder = plan.folder;
    (void)platform::create_dirs(plan.dir);  // a failure shows when FFmpeg opens its output
    auto space = check_free_space(state, cfg, monitors, folder);
    if (!space) return std::unexpected(space.error());
    // Checked before anything starts: a typo must not send the screen anywhere.
    const auto push = lan::push_urls(cfg, per_screen ? monitors.size() : 1, platform::resolve_host);
    if (!push) {
      log::warn("start_recording: Push LAN odrzucony: {}", push.error());
      return std::unexpected(push.error());
    }
    auto push_for = [&](std::size_t i) -> std::optional<std::string> {
      if (i >= push->size()) return std::nullopt;
      log::info("start_recording: Push LAN na {}", (*push)[i]);
      return (*push)[i];
    };
    const std::string& path = plan.path;

    RecordResult result{"started", {}, std::move(*space)};
    std::string failure;
    rs.parts = SegmentedRecording{};
    rs.parts.config = cfg;
    rs.parts.monitors = monitors;
    rs.parts.log_dir = *log_dir;
    rs.parts.api = api;
    const auto add_output = [&](const std::string& target, std::optional<std::size_t> index,
                                std::string suffix, std::optional<std::string> push_url) {
      auto out = open_segmented_output(target, cfg, *log_dir);
      if (!out) return failure = out.error(), false;
      out->monitor_index = index;
      out->log_suffix = std::move(suffix);
      out->push_url = std::move(push_url);
      rs.parts.outputs.push_back(std::move(*out));
      result.paths.push_back(target);
      return true;
    };
    if (per_screen) {
      if (monitors.empty()) failure = "Brak dostępnych monitorów";
      for (std::size_t i = 0; i < monitors.size(); ++i)
        if (!add_output(per_monitor_path(path, i), i, fmt::format("_{}", i), push_for(i))) break;
    } else {
      (void)add_output(path, single_monitor_index(cfg), "", push_for(0));
    }
    if (failure.empty())
      if (auto started = start_parts(state); !started) failure = started.error();
    if (!failure.empty()) {
      log::error("start_recording: nieudany start, sprzątam: {}", failure);
      discard_processes(rs);
      for (const auto& out : rs.parts.outputs) abandon_segmented_output(out);
      rs.parts = SegmentedRecording{};
      return std::unexpected(failure);
    }
    rs.recording = true;
    start_recording_watch(state);
    add_silence_warnings(rs.processes, result.warning);
    const std::expected<RecordResult, std::string> started = result;
    publish_state(state, &started);
    return result;
  });
}

std::expected<RecordResult, std::string> finish_recording(AppState& state, bool let_catch_up) {
  note_part_ends(state.rec);
  const auto closed = close_parts(state, let_catch_up);
  return join_parts(state, closed);
}

namespace {

// Ends the FFmpeg of every output's current part and judges how each ended; leaves the
// state idle with the parts still to join.
std::expected<RecordResult, std::string> close_parts(AppState& state, bool let_catch_up) {
  RecordingState& rs = state.rec;
  CatchUpOutcome caught;
  if (let_catch_up) {
    caught = let_encoders_catch_up(rs.processes, state.catch_up);
    if (caught.waited_at_all)
      log::info("stop_recording: FFmpeg dopisał zaległe klatki i dźwięk (czekano {:.1f}s)",
                static_cast<double>(caught.waited.count()) / 1000.0);
  }
  for (auto& p : rs.processes) ask_to_finish(p);
  std::vector<std::string> paths, errors, killed, warnings;
  for (std::size_t i = 0; i < rs.processes.size(); ++i) {
    auto& p = rs.processes[i];
    // The user is told of the file the part belongs to; the log names the part.
    const std::string& told =
        i < rs.parts.outputs.size() ? rs.parts.outputs[i].manifest.target : p.output_path;
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - began;
      auto st = p.child.try_wait();
      if (!st) {
        errors.push_back(fmt::format("{}: {}", told, st.error()));
        break;
      }
      if (*st && **st == 0) {
        // A clean exit is not enough: after a failed write FFmpeg still quits with 0.
        if (const auto why = unfinished_output(p.output_path, p.log_path)) {
          const std::string tail = log_tail(p.log_path);
          log::error("stop_recording: zapis {} nie powiódł się ({}): {}", p.output_path, *why,
                     tail);
          errors.push_back(fmt::format("{}: {}", told, tail));
          break;
        }
        if (log::info_enabled()) {
          const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
          const float shown = static_cast<float>(secs.count()) +
                              static_cast<float>((elapsed - secs).count()) / 1e9f;
          log::info("stop_recording: FFmpeg zamknął się poprawnie dla {} (po {:.1f}s)",
                    p.output_path, shown);
        }
        const double sound_left = i < caught.sound_left_s.size() ? caught.sound_left_s[i] : 0.0;
        add_shortfall_warnings(p, told, sound_left, warnings);
        break;
      }
      if (*st) {
        const std::string tail = log_tail(p.log_path);
        log::error("stop_recording: FFmpeg zakończył się z błędem dla {}: {}", p.output_path, tail);
        errors.push_back(fmt::format("{}: {}", told, tail));
        break;
      }
      if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) > state.stop_limit) {
        log::error(
            "stop_recording: FFmpeg nie odpowiedział po 120s, zabijam dla {} — plik może być "
            "uszkodzony",
            p.output_path);
        p.child.terminate();
        p.child.wait();
        killed.push_back(told);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    paths.push_back(p.output_path);
  }
  rs.recording = false;
  discard_processes(rs);

  if (!killed.empty())
    return std::unexpected(fmt::format(
        "FFmpeg nie zakończył zapisu w ciągu 2 minut od zatrzymania i został przerwany — plik "
        "może być uszkodzony/niemożliwy do odtworzenia: {}",
        fmt::join(killed, ", ")));
  if (!errors.empty())
    return std::unexpected(
        fmt::format("FFmpeg zakończył się z błędem: {}", fmt::join(errors, "\n")));
  return RecordResult{"stopped", std::move(paths), fmt::format("{}", fmt::join(warnings, " "))};
}

}  // namespace

std::expected<RecordResult, std::string> stop_recording(AppState& state) {
  log::info("stop_recording: wywołano");
  return with_main_lock(state, [&]() -> std::expected<RecordResult, std::string> {
    RecordingState& rs = state.rec;
    if (!rs.recording) {
      // A recording that ended by itself: its outcome is this stop's answer, once.
      if (rs.ended_early) return std::unexpected(*std::exchange(rs.ended_early, std::nullopt));
      log::warn("stop_recording: nagrywanie nie trwało");
      return std::unexpected("Nie trwa nagrywanie");
    }
    auto stopped = finish_recording(state, true);
    publish_state(state, &stopped);
    return stopped;
  });
}

uint64_t free_space_floor(const AppState& state) {
  // Lets tests (and users of small disks) choose the floor in whole megabytes; 0 turns it off.
  if (auto v = platform::env("EKRANOLOG_MIN_FREE_MB"); v && !v->empty()) {
    if (auto mb = parse_unsigned(*v); mb && *mb < (std::size_t{1} << 40))
      return uint64_t{*mb} << 20;
  }
  return state.watch.free_space_floor;
}

std::expected<PauseState, std::string> toggle_pause(AppState& state) {
  return with_main_lock(state, [&]() -> std::expected<PauseState, std::string> {
    RecordingState& rs = state.rec;
    if (!rs.recording) return std::unexpected("Nie trwa nagrywanie");
    SegmentedRecording& parts = rs.parts;
    if (!parts.paused) {
      log::info("toggle_pause: wstrzymuję nagrywanie");
      const auto at = std::chrono::steady_clock::now();
      note_part_ends(rs);
      auto closed = close_parts(state, true);
      const auto& last = parts.outputs.front().manifest.segments.back();
      parts.recorded += last.until
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(*last.until))
                            : at - parts.part_began;
      if (!closed) {
        // The part ended badly: the recording ends here, as if its FFmpeg had died.
        const std::expected<RecordResult, std::string> ended =
            std::unexpected(join_parts(state, closed).error());
        publish_state(state, &ended);
        return std::unexpected(ended.error());
      }
      rs.recording = true;
      parts.paused = true;
      for (auto& out : parts.outputs) note_segment_writer(out, 0, "", {});
      publish_state(state);
      return PauseState{true, parts.recorded_seconds()};
    }
    log::info("toggle_pause: wznawiam nagrywanie");
    if (auto started = start_parts(state); !started) {
      log::error("toggle_pause: nie udało się wznowić: {}", started.error());
      // Whatever this round started is closed; the recording ends with the parts it has.
      const auto closed = close_parts(state, false);
      std::string why = fmt::format("Nie udało się wznowić nagrywania: {}", started.error());
      if (!closed) why += "\n" + closed.error();
      const std::expected<RecordResult, std::string> ended =
          std::unexpected(join_parts(state, std::unexpected(why)).error());
      publish_state(state, &ended);
      return std::unexpected(ended.error());
    }
    parts.paused = false;
    publish_state(state);
    return PauseState{false, parts.recorded_seconds()};
  });
}

void start_recovery(AppState& state) {
  auto log_dir = platform::app_log_dir();
  if (!log_dir) return;
  state.recovery = std::jthread([&state, dir = *log_dir] {
    // An FFmpeg told to finish by the guard of a killed program gets a while to close.
    const auto report = recover_unfinished(sources::ffmpeg_path(), dir, std::chrono::seconds(30));
    const std::string text = recovery_message(report);
    if (text.empty()) return;
    {
      std::lock_guard lock(state.notice_mutex);
      state.notice += (state.notice.empty() ? "" : "\n") + text;
    }
    state.events.publish(R"({"type":"notice"})");
  });
}

std::string take_notice(AppState& state) {
  std::lock_guard lock(state.notice_mutex);
  return std::exchange(state.notice, std::string());
}

void stop_all_for_exit(AppState& state) {
  // The program is quitting either way, so a poisoned lock does not stop the cleanup.
  // A start under way holds the lock, so it ends first and is then stopped here.
  std::lock_guard lock(state.main_mutex);
  state.exiting = true;
  RecordingState& rs = state.rec;
  if (!rs.recording) return;
  note_part_ends(rs);
  (void)let_encoders_catch_up(rs.processes, state.catch_up);
  for (auto& p : rs.processes) ask_to_finish(p);
  for (auto& p : rs.processes) (void)p.child.wait();
  discard_processes(rs);
  rs.recording = false;
  // Joined now, so the file is there when the program has gone.
  const auto joined = join_parts(state, RecordResult{});
  if (!joined) log::error("stop_all_for_exit: {}", joined.error());
  publish_state(state, &joined);
}

nlohmann::ordered_json state_event(const AppState& state) {
  const RecordingState& rs = state.rec;
  nlohmann::ordered_json j;
  j["type"] = "state";
  j["state"] = !rs.recording ? "idle" : rs.parts.paused ? "paused" : "recording";
  j["seconds"] = rs.recording ? rs.parts.recorded_seconds() : 0;
  return j;
}

nlohmann::ordered_json current_state_event(AppState& state) {
  std::lock_guard lock(state.main_mutex);
  return state_event(state);
}

void publish_state(AppState& state, const std::expected<RecordResult, std::string>* outcome) {
  auto j = state_event(state);
  if (outcome && *outcome) {
    const auto r = to_json(**outcome);
    j["path"] = r["path"];
    j["paths"] = r["paths"];
    if (r.contains("warning")) j["warning"] = r["warning"];
  } else if (outcome) {
    j["error"] = outcome->error();
  }
  state.events.publish(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

bool is_recording(AppState& state) {
  std::lock_guard lock(state.main_mutex);
  return state.rec.recording;
}

}  // namespace ekr
