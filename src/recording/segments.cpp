/*
 * Keeps a recording as a folder of parts with a JSON manifest, and turns that folder into one
 * finished file. Control runs from open_segmented_output, through begin_segment,
 * note_segment_writer and note_segment_end for a part, to finish_segmented_output, which hands
 * over to join_segments. The manifest on disk is the shared state: these steps rewrite it, and the
 * join reads it back from the folder instead of taking it from memory. That is why
 * recover_unfinished can run the same join after a crash, finding the folders through small note
 * files in a registry folder.
 */
#include "recording/segments.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/output_check.hpp"

namespace ekr {
namespace {

constexpr const char* kManifest = "manifest.json";
constexpr const char* kPartList = "parts.txt";

std::string join_path(const std::string& folder, const std::string& name) {
  return folder + platform::path_separator() + name;
}

// Gives the name FFmpeg's -f option expects, which for "mkv" differs from the file extension. Any
// value other than "mkv" and "webm" falls back to MP4.
std::string container_format(const std::string& container) {
  if (container == "mkv") return "matroska";
  if (container == "webm") return "webm";
  return "mp4";
}

// "HH:MM:SS.frac" as seconds.
std::optional<double> clock_seconds(std::string_view s) {
  // Hours, minutes and seconds are each read as a double, so "00:01:02.50" becomes 0, 1 and 2.5
  // and gives 62.5.
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // The first two fields must end at a colon and the last takes whatever is left. Text such as
    // "N/A" therefore fails on the first field, and a fourth field would leave a colon inside the
    // last one and fail the full-match test below.
    const auto end = i < 2 ? s.find(':') : s.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto field = s.substr(0, end);
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), parts[i]);
    if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
    s.remove_prefix(i < 2 ? end + 1 : end);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

// The target itself, or "stem_2.ext", "stem_3.ext", … beside it when that name is taken.
std::string free_name(const std::string& target) {
  if (!platform::path_exists(target)) return target;
  const auto dot = target.rfind('.');
  const auto cut = target.find_last_of("/\\");
  // A dot counts as the start of an extension only after the last separator: "/rec.d/clip" has
  // none and becomes "/rec.d/clip_2", while "/rec.d/clip.mp4" becomes "/rec.d/clip_2.mp4".
  const bool has_ext = dot != std::string::npos && (cut == std::string::npos || dot > cut);
  const std::string stem = has_ext ? target.substr(0, dot) : target;
  const std::string ext = has_ext ? target.substr(dot) : "";
  for (std::size_t n = 2;; ++n) {
    std::string name = fmt::format("{}_{}{}", stem, n, ext);
    if (!platform::path_exists(name)) return name;
  }
}

// Reduces FFmpeg's error output to its last line for use inside a message. Trailing line ends go
// first, otherwise the text after the last newline would be empty.
std::string ffmpeg_error(const std::string& stderr_bytes) {
  std::string tail = stderr_bytes;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  const auto cut = tail.find_last_of('\n');
  if (cut != std::string::npos) tail = tail.substr(cut + 1);
  return tail.empty() ? std::string("brak szczegółów") : tail;
}

// The notes this program wrote: a recording that runs here is never finished as left over,
// even when an earlier program had the same process id.
std::mutex own_entries_mutex;
// Guarded by own_entries_mutex. Names are added and not taken out again, so an entry still counts
// as this program's own after its recording has ended.
std::set<std::string> own_entries;

std::string registry_entry_name() {
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The time tells apart two programs that were given the same process id, and the counter tells
  // apart two outputs opened within the same millisecond.
  std::string name = fmt::format("{}-{}-{}.txt", platform::process_id(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
                                 counter.fetch_add(1));
  // The name is registered before the caller can create the file, so a recovery running at the
  // same time cannot see the note without also recognising it as ours.
  std::lock_guard lock(own_entries_mutex);
  own_entries.insert(name);
  return name;
}

bool own_entry(const std::string& name) {
  std::lock_guard lock(own_entries_mutex);
  return own_entries.contains(name);
}

}  // namespace

std::string manifest_to_json(const SegmentManifest& m) {
  nlohmann::ordered_json j;
  j["version"] = 1;
  j["target"] = m.target;
  j["container"] = m.container;
  j["audio_codec"] = m.audio_codec;
  j["audio_bitrate"] = m.audio_bitrate;
  j["encoder"] = m.encoder;
  j["args"] = m.args;
  j["segments"] = nlohmann::ordered_json::array();
  for (const auto& e : m.segments) {
    nlohmann::ordered_json part = {{"file", e.file}};
    // The key is left out while the end is unknown; manifest_from_json turns its absence back into
    // nullopt.
    if (e.until) part["until"] = *e.until;
    j["segments"].push_back(part);
  }
  j["program_pid"] = m.program_pid;
  j["ffmpeg_pid"] = m.ffmpeg_pid;
  // The replace handler substitutes bytes that are not valid UTF-8, for example in a path, where
  // the default handler would throw out of this function.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<SegmentManifest, std::string> manifest_from_json(std::string_view text) {
  // With exceptions switched off, a syntax error yields a discarded value. That is not an object
  // either, so broken text and valid JSON of another kind share one error.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::unexpected("manifest nie jest poprawnym JSON-em");
  SegmentManifest m;
  try {
    // Target, container and segments are read with at(), which throws when they are absent,
    // because a join cannot do without them. The fields read with value() fall back to a default
    // when absent, but a wrong type in them still throws and rejects the manifest.
    m.target = j.at("target").get<std::string>();
    m.container = j.at("container").get<std::string>();
    m.audio_codec = j.value("audio_codec", "");
    m.audio_bitrate = j.value("audio_bitrate", "");
    m.encoder = j.value("encoder", "");
    m.args = j.value("args", std::vector<std::string>{});
    for (const auto& part : j.at("segments")) {
      SegmentEntry e{part.at("file").get<std::string>(), std::nullopt};
      if (part.contains("until")) e.until = part.at("until").get<double>();
      m.segments.push_back(std::move(e));
    }
    m.program_pid = j.value("program_pid", int64_t{0});
    m.ffmpeg_pid = j.value("ffmpeg_pid", int64_t{0});
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("niepełny manifest: {}", e.what()));
  }
  if (m.target.empty()) return std::unexpected("manifest nie podaje pliku docelowego");
  // Part names come from this program; anything else could point outside the folder.
  for (const auto& e : m.segments)
    if (e.file.empty() || e.file.find_first_of("/\\:'\r\n") != std::string::npos ||
        e.file.starts_with('.'))
      return std::unexpected(fmt::format("nieprawidłowa nazwa fragmentu w manifeście: {}", e.file));
  return m;
}

std::expected<void, std::string> write_manifest(const std::string& folder,
                                                const SegmentManifest& m) {
  return platform::write_file_atomically(join_path(folder, kManifest), manifest_to_json(m));
}

std::expected<SegmentManifest, std::string> read_manifest(const std::string& folder) {
  auto text = platform::read_file(join_path(folder, kManifest));
  if (!text) return std::unexpected(text.error());
  return manifest_from_json(*text);
}

std::string segment_folder(const std::string& target) { return target + ".parts"; }

// Three digits are a minimum width: n = 0 gives "part_001.mkv" and n = 999 gives "part_1000.mkv".
// Parts are Matroska whatever the target's container is.
std::string segment_name(std::size_t n) { return fmt::format("part_{:03}.mkv", n + 1); }

// Without any sound source both fields stay as they were, empty in a new manifest, and join_args
// takes an empty codec to mean a recording without sound.
void describe_audio(const RecordConfig& cfg, SegmentManifest& m) {
  // As the recording itself encodes its sound (see audio_output_args).
  if (!cfg.audioSystem && !cfg.audioMic) return;
  m.audio_codec = cfg.format == "webm" ? "libopus" : "aac";
  m.audio_bitrate = cfg.audioSystem && cfg.audioMic ? "192k" : "128k";
}

std::optional<double> reported_duration(std::string_view log) {
  const auto at = log.find("Duration: ");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = log.substr(at + 10);
  // The value ends at the comma, space or line end after it: from "Duration: 00:01:02.50, start:
  // 0" this leaves "00:01:02.50", or 62.5 s. "Duration: N/A" yields nullopt, which sends
  // media_seconds on to its packet scan.
  rest = rest.substr(0, rest.find_first_of(", \r\n"));
  return clock_seconds(rest);
}

std::optional<double> last_progress_time(std::string_view log) {
  constexpr std::string_view kKey = "out_time_us=";
  std::optional<double> last;
  // FFmpeg repeats this key in each progress block, so the search runs through to the last one. A
  // value that is not a whole non-negative number is passed over and the earlier one stands;
  // out_time_us=1500000 gives 1.5.
  for (auto at = log.find(kKey); at != std::string_view::npos; at = log.find(kKey, at + 1)) {
    auto rest = log.substr(at + kKey.size());
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    int64_t us = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), us);
    if (ec == std::errc() && p == rest.data() + rest.size() && us >= 0)
      last = static_cast<double>(us) / 1e6;
  }
  return last;
}

std::optional<double> media_seconds(const std::string& ffmpeg, const std::string& path) {
  auto probe = platform::hidden_command(ffmpeg);
  // No output file is given, so FFmpeg describes the input and then exits with an error. The exit
  // code says nothing here; the "Input #0" line shows whether the file opened. The log level must
  // stay at its default, since "-v error" would hide both that line and the duration.
  probe.args = {"-hide_banner", "-nostdin", "-i", path};
  auto out = platform::run_to_completion(probe, false, true);
  if (!out) return std::nullopt;
  if (out->stderr_bytes.find("Input #0") == std::string::npos) return std::nullopt;
  if (auto d = reported_duration(out->stderr_bytes)) return d;
  // A part cut off before its end was written states no duration: read its packets through.
  auto scan = platform::hidden_command(ffmpeg);
  // Copying into the null muxer reads the packets without decoding them, and -progress puts the
  // time reached on stdout. The exit code is not consulted, so a file with a damaged end still
  // counts for as far as it could be read.
  scan.args = {"-hide_banner", "-nostdin", "-v",       "error",
               "-i",           path,       "-map",     "0",
               "-c",           "copy",     "-f",       "null",
               "-progress",    "pipe:1",   "-nostats", platform::null_device()};
  auto read = platform::run_to_completion(scan, true, false);
  if (!read) return std::nullopt;
  return last_progress_time(read->stdout_bytes);
}

std::vector<std::string> join_args(const SegmentManifest& m, const std::string& list_path,
                                   std::size_t parts, const std::string& out) {
  // Options before -i belong to the input, so this "-f concat" is separate from the output format
  // set at the end. "-safe 0" admits the whole paths the list contains, "-y" overwrites a joined
  // file left by an interrupted attempt, and the "?" in "0:a?" lets recordings without sound pass.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-v",   "error", "-y",      "-f",
                                "concat",       "-safe",    "0",    "-i",    list_path, "-map",
                                "0:v",          "-map",     "0:a?", "-c:v",  "copy"};
  if (!m.audio_codec.empty()) {
    if (parts == 1) {
      a.insert(a.end(), {"-c:a", "copy"});
    } else {
      // Decoded across the joins and encoded once: a copied join clicks (each part's encoder
      // primed its first frame), and a part whose sound ends a little before its picture
      // leaves a gap that silence fills, so what follows stays in step.
      a.insert(a.end(),
               {"-af", "aresample=async=1:min_hard_comp=0.01:first_pts=0", "-c:a", m.audio_codec,
                "-b:a", m.audio_bitrate.empty() ? "128k" : m.audio_bitrate});
    }
  }
  // Faststart moves the MP4 index to the front so that playback can begin before the whole file is
  // loaded. It is an option of the MP4 muxer, hence the exception for the other two containers.
  if (m.container != "mkv" && m.container != "webm") a.insert(a.end(), {"-movflags", "+faststart"});
  a.insert(a.end(), {"-f", container_format(m.container), out});
  return a;
}

// Needs nothing but the folder, which is why a normal stop and a recovery can share it. The result
// is built inside the folder and gets its final name only after its length has been checked, so an
// error return before that point leaves the parts available for another try.
std::expected<JoinResult, std::string> join_segments(const std::string& ffmpeg,
                                                     const std::string& folder) {
  auto manifest = read_manifest(folder);
  if (!manifest)
    return std::unexpected(fmt::format(
        "Nie można odczytać opisu nagrania w folderze {} ({}); fragmenty zostały w tym folderze.",
        folder, manifest.error()));
  const SegmentManifest& m = *manifest;
  std::string list;
  std::size_t parts = 0;
  // Sum of the seconds taken from the usable parts, after trimming. The joined file is measured
  // against it below.
  double expected = 0;
  for (const auto& [name, until] : m.segments) {
    const std::string path = join_path(folder, name);
    const auto size = platform::file_size(path);
    if (!size || *size == 0) continue;  // started, but not one frame written
    auto secs = media_seconds(ffmpeg, path);
    // An unreadable part costs only its own stretch of the recording. It is left out of both the
    // list and the expected length, so the later check does not fail because of it.
    if (!secs || *secs <= 0) {
      log::warn("join: fragment {} nie daje się odczytać, pomijam go", path);
      continue;
    }
    // Whole paths: older FFmpeg builds for Windows do not find a name relative to a list
    // whose path uses backslashes. A quote is closed, escaped and opened again.
    std::string quoted;
    // A path /v/it's is written as '/v/it'\''s'.
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    list += fmt::format("file '{}'\n", quoted);
    // Trims what FFmpeg wrote after the pause or stop: with until = 12.4 and a file of 12.9 s, the
    // outpoint is 12.4 and 12.4 s are counted. An end of zero, or one at or past the file's own
    // length, is ignored and the whole part is used.
    if (until && *until > 0 && *until < *secs) {
      list += fmt::format("outpoint {:.6f}\n", *until);
      secs = *until;
    }
    expected += *secs;
    ++parts;
  }
  if (parts == 0)
    return std::unexpected(fmt::format(
        "Nagranie {} nie ma żadnego fragmentu do zapisania; folder {} został bez zmian.", m.target,
        folder));
  const std::string list_path = join_path(folder, kPartList);
  if (auto w = platform::write_file_atomically(list_path, list); !w)
    return std::unexpected(
        fmt::format("Nie można złożyć nagrania {} ({}); fragmenty zostały w folderze {}.", m.target,
                    w.error(), folder));

  // The parts folder sits beside the target, so the rename at the end normally stays on one volume
  // and needs no second copy of the data.
  const std::string joined = join_path(folder, "joined." + m.container);
  const auto began = std::chrono::steady_clock::now();
  auto cmd = platform::hidden_command(ffmpeg);
  cmd.args = join_args(m, list_path, parts, joined);
  auto run = platform::run_to_completion(cmd, false, true);
  // Holds the reason of the first check that fails; still empty after the chain means the joined
  // file passed them all.
  std::string why;
  if (!run) {
    why = run.error().message;
  } else if (run->exit_code != 0) {
    why = ffmpeg_error(run->stderr_bytes);
  } else if (const auto secs = media_seconds(ffmpeg, joined); !secs) {
    why = "złożony plik nie daje się otworzyć";
  } else if (std::abs(*secs - expected) > 0.5 + 0.01 * expected) {
    // The tolerance is half a second plus one percent. For an expected 600 s that makes 6.5 s, so
    // 596 s would pass and 590 s would end up here.
    why = fmt::format("złożony plik ma {:.1f} s zamiast {:.1f} s", *secs, expected);
  }
  if (!why.empty()) {
    platform::remove_file(joined);
    log::error("join: nie udało się złożyć {} z {} fragmentów w {}: {}", m.target, parts, folder,
               why);
    return std::unexpected(
        fmt::format("Nie udało się zapisać nagrania {} ({}). Nagrane fragmenty zostały w folderze "
                    "{}.",
                    m.target, why, folder));
  }
  // The name is looked up after the join, which can take a while, so a file that appeared at the
  // target in the meantime is not chosen as the destination.
  const std::string target = free_name(m.target);
  // If the rename fails, the joined copy is dropped but the parts remain, and the join can be
  // repeated from them.
  if (auto r = platform::rename_file(joined, target); !r) {
    platform::remove_file(joined);
    return std::unexpected(
        fmt::format("Nie udało się zapisać nagrania {} ({}). Nagrane fragmenty zostały w folderze "
                    "{}.",
                    target, r.error(), folder));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  log::info("join: {} fragmentów ({:.1f} s nagrania) złożono w {} w {:.1f} s", parts, expected,
            target, took);
  // The finished file is already in place, so a folder that cannot be removed is logged and the
  // call still succeeds.
  if (auto r = platform::remove_folder(folder); !r)
    log::warn("join: nie można usunąć folderu {}: {}", folder, r.error());
  return JoinResult{target, expected};
}

std::vector<std::string> SegmentedRecording::targets() const {
  std::vector<std::string> t;
  for (const auto& o : outputs) t.push_back(o.manifest.target);
  return t;
}

// While a part runs, its elapsed time is added to the finished parts: 60 s recorded and a part
// begun 5.7 s ago give 65, as the fraction is cut off. When paused, or before any part has begun
// (a default part_began), the stored total counts alone.
uint64_t SegmentedRecording::recorded_seconds() const {
  auto total = recorded;
  if (!paused && part_began != std::chrono::steady_clock::time_point{})
    total += std::chrono::steady_clock::now() - part_began;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
}

// Opening and recovery must be given the same log_dir, or recovery looks in another folder and
// finds no notes. If folder_of yields nothing, the registry goes inside log_dir itself.
std::string registry_folder(const std::string& log_dir) {
  const std::string data = folder_of(log_dir);
  return join_path(data.empty() ? log_dir : data, "unfinished");
}

std::expected<SegmentedOutput, std::string> open_segmented_output(const std::string& target,
                                                                  const RecordConfig& cfg,
                                                                  const std::string& log_dir) {
  SegmentedOutput out;
  out.folder = segment_folder(target);
  out.manifest.target = target;
  out.manifest.container = cfg.format == "webm" || cfg.format == "mkv" ? cfg.format : "mp4";
  // Lets another instance see that this recording's program is still running and leave the folder
  // alone.
  out.manifest.program_pid = platform::process_id();
  describe_audio(cfg, out.manifest);
  const auto fail = [&](const std::string& why) {
    return std::unexpected(
        fmt::format("Nie można utworzyć folderu nagrania {}: {}", out.folder, why));
  };
  if (auto r = platform::create_dirs(out.folder); !r) return fail(r.error());
  // The manifest has to exist before the registry note does, because recovery reads it as soon as
  // it follows a note to a folder. If it cannot be written, the new folder is removed again.
  if (auto r = write_manifest(out.folder, out.manifest); !r) {
    (void)platform::remove_folder(out.folder);
    return fail(r.error());
  }
  // The note is optional: if it cannot be created, recording goes ahead, but recover_unfinished
  // will have no pointer to this folder after a crash.
  const std::string registry = registry_folder(log_dir);
  if (auto r = platform::create_dirs(registry); r) {
    out.registry_entry = join_path(registry, registry_entry_name());
    if (auto w = platform::write_file_atomically(out.registry_entry, out.folder); !w) {
      log::warn("start_recording: nie można zanotować folderu {}: {}", out.folder, w.error());
      // An empty entry tells finish_segmented_output and abandon_segmented_output that there is no
      // note to delete.
      out.registry_entry.clear();
    }
  }
  return out;
}

std::expected<std::string, std::string> begin_segment(SegmentedOutput& out) {
  const std::string name = segment_name(out.manifest.segments.size());
  out.manifest.segments.push_back({name, std::nullopt});
  if (auto r = write_manifest(out.folder, out.manifest); !r) {
    // Taking the entry back keeps memory in step with the manifest on disk, and a new attempt gets
    // the same part number.
    out.manifest.segments.pop_back();
    return std::unexpected(
        fmt::format("Nie można zapisać opisu nagrania w folderze {}: {}", out.folder, r.error()));
  }
  return join_path(out.folder, name);
}

// Applies to the last listed part, so it has to run before begin_segment adds the next one.
// Whenever it returns early, until stays as it was; for a part with no end noted, the join then
// uses the whole file.
void note_segment_end(SegmentedOutput& out, const std::string& log_path) {
  if (out.manifest.segments.empty()) return;
  const auto log = platform::read_file(log_path);
  if (!log) return;
  const auto start = input_start_seconds(*log, 0);
  if (!start) return;
  // The start taken from the log is compared with wall-clock time since the epoch, so a steady
  // clock would not do here. A start at 1000.0 and a present time of 1012.4 give until = 12.4.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set back during the part could put the present before the start; no end is
  // noted then.
  if (now <= *start) return;
  out.manifest.segments.back().until = now - *start;
  if (auto r = write_manifest(out.folder, out.manifest); !r)
    log::warn("segments: nie można zapisać opisu nagrania w {}: {}", out.folder, r.error());
}

void note_segment_writer(SegmentedOutput& out, int64_t ffmpeg_pid, const std::string& encoder,
                         const std::vector<std::string>& args) {
  // The process id is replaced on each call, while encoder and arguments keep the first non-empty
  // value. A failed write is only logged, so it does not interrupt the recording.
  out.manifest.ffmpeg_pid = ffmpeg_pid;
  if (out.manifest.encoder.empty()) out.manifest.encoder = encoder;
  if (out.manifest.args.empty()) out.manifest.args = args;
  if (auto r = write_manifest(out.folder, out.manifest); !r)
    log::warn("segments: nie można zapisać opisu nagrania w {}: {}", out.folder, r.error());
}

void abandon_segmented_output(const SegmentedOutput& out) {
  (void)platform::remove_folder(out.folder);
  if (!out.registry_entry.empty()) platform::remove_file(out.registry_entry);
}

std::expected<JoinResult, std::string> finish_segmented_output(const std::string& ffmpeg,
                                                               const SegmentedOutput& out) {
  auto joined = join_segments(ffmpeg, out.folder);
  // After a failed join the note stays, so a later program run finds the folder and tries again.
  // This run will not, since own_entry excludes its own notes.
  if (joined && !out.registry_entry.empty()) platform::remove_file(out.registry_entry);
  return joined;
}

RecoveryReport recover_unfinished(const std::string& ffmpeg, const std::string& log_dir,
                                  std::chrono::milliseconds ffmpeg_wait) {
  RecoveryReport report;
  const std::string registry = registry_folder(log_dir);
  for (const auto& entry : platform::folder_entries(registry)) {
    // Being written (write_file_atomically's temporary file), or ours.
    if (entry.ends_with(".tmp") || own_entry(entry)) continue;
    const std::string entry_path = join_path(registry, entry);
    auto folder = platform::read_file(entry_path);
    // A note that cannot be read or is empty names no folder, so it is dropped instead of being
    // met again at each start.
    if (!folder || folder->empty()) {
      platform::remove_file(entry_path);
      continue;
    }
    if (!platform::path_exists(*folder)) {  // finished meanwhile, or removed by the user
      platform::remove_file(entry_path);
      continue;
    }
    const auto manifest = read_manifest(*folder);
    // Notes of this run were skipped above, so a manifest carrying our own process id comes from
    // an earlier program that had the same number. Without the first comparison, process_running
    // would find us and the recording would be left unfinished.
    if (manifest && manifest->program_pid != platform::process_id() &&
        platform::process_running(manifest->program_pid))
      continue;  // another Ekranolog still records it
    if (manifest && manifest->ffmpeg_pid > 0) {
      // The guard told FFmpeg to finish when its program died; let it close the last part.
      const auto deadline = std::chrono::steady_clock::now() + ffmpeg_wait;
      while (platform::process_running(manifest->ffmpeg_pid) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Also reached when the manifest could not be read: join_segments then returns the error that
    // names the folder, and it lands in the report.
    auto joined = join_segments(ffmpeg, *folder);
    if (joined) {
      log::info("recovery: dokończono przerwane nagranie: {}", joined->path);
      report.finished.push_back(joined->path);
    } else {
      log::error("recovery: {}", joined.error());
      report.failed.push_back(joined.error());
    }
    platform::remove_file(entry_path);  // said once; a folder that failed stays in place
  }
  return report;
}

// Finished files share one line, separated by commas, and each failure gets a line of its own. The
// newline is added only when text is already there, so a report with failures alone does not start
// with a blank line.
std::string recovery_message(const RecoveryReport& r) {
  std::string text;
  if (!r.finished.empty())
    text = fmt::format("Dokończono nagranie przerwane przy poprzednim uruchomieniu: {}",
                       fmt::join(r.finished, ", "));
  for (const auto& f : r.failed) text += (text.empty() ? "" : "\n") + f;
  return text;
}

}  // namespace ekr
