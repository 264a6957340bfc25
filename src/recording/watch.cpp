// Watches a running recording, so that a failure reaches the user while it happens rather
// than at the stop: an FFmpeg that died (killed, crashed, device lost), one that can no
// longer write its file, and a disk about to fill up.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "recording/controller.hpp"
#include "recording/ffmpeg_log.hpp"
#include "recording/lan_push.hpp"
#include "recording/output_check.hpp"
#include "recording/pace.hpp"

namespace ekr {
namespace {

enum class Trouble { ended, cannot_write, low_space, picture_ended };

struct Finding {
  Trouble kind;
  std::string path;  // the file, or the folder when space runs out
  std::string log_path;
  int32_t exit_code = 0;
  uint64_t free = 0;
  std::string reason;  // the desktop's, when it ended the picture
};

// Reads only what FFmpeg has added to its log since the last look (with a little overlap,
// so a message cut in half then is seen whole now).
std::optional<std::string> new_log_text(RecordingProcess& p) {
  constexpr uint64_t kOverlap = 4096;
  constexpr uint64_t kMaxRead = uint64_t{1} << 20;
  const auto size = platform::file_size(p.log_path);
  if (!size || *size == p.log_checked) return std::nullopt;
  if (*size < p.log_checked) p.log_checked = 0;
  const uint64_t want = std::min(*size - p.log_checked + kOverlap, kMaxRead);
  p.log_checked = *size;
  auto text = platform::read_file(p.log_path, static_cast<std::size_t>(want));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A live stream that failed is told once per file; the recording goes on without it.
void note_push_failure(RecordingProcess& p, const std::string& log,
                       std::vector<std::string>& push_warnings) {
  if (!p.pushing || p.push_failure_told) return;
  const auto why = lan::push_failure_in_log(log);
  if (!why) return;
  p.push_failure_told = true;
  log::warn("watch_recording: Push LAN dla {} przerwany: {}", p.output_path, *why);
  push_warnings.push_back(
      fmt::format("Push LAN przestał wysyłać obraz: {}. Nagrywanie do pliku trwa dalej.",
                  lan::push_failure_reason(*why)));
}

std::optional<Finding> find_trouble(AppState& state, std::vector<std::string>& push_warnings) {
  auto& processes = state.rec.processes;
  for (auto& p : processes) {
    // Checked first: without its picture FFmpeg may also end, and the cast's end is the cause.
    if (p.feeds.screen_cast)
      if (auto why = p.feeds.screen_cast->ended())
        return Finding{Trouble::picture_ended, p.output_path, p.log_path, 0, 0, *why};
    auto st = p.child.try_wait();
    if (st && *st) return Finding{Trouble::ended, p.output_path, p.log_path, **st, 0, {}};
    if (const auto log = new_log_text(p)) {
      if (log_shows_write_failure(*log, p.output_path))
        return Finding{Trouble::cannot_write, p.output_path, p.log_path, 0, 0, {}};
      note_push_failure(p, *log, push_warnings);
    }
  }
  // Paused: no FFmpeg runs, but the desktop may still end a kept cast (its "stop sharing"),
  // and a resume could then record nothing; the recording ends with the parts it has.
  for (const auto& out : state.rec.parts.outputs)
    if (processes.empty() && out.screen_cast)
      if (auto why = out.screen_cast->ended())
        return Finding{Trouble::picture_ended, out.manifest.target, "", 0, 0, *why};
  if (processes.empty()) return std::nullopt;
  const uint64_t floor = free_space_floor(state);
  const std::string folder = folder_of(processes.front().output_path);
  if (auto free = platform::free_space(folder.empty() ? "." : folder); free && *free < floor)
    return Finding{Trouble::low_space, folder, "", 0, *free, {}};
  return std::nullopt;
}

// Tells the user once per recording, while it runs, that an encoder cannot keep up: the
// file is losing frames now, and a lower setting would help. nullopt when all keep up.
std::optional<std::string> check_pace(AppState& state) {
  const auto now = PaceWatch::Clock::now();
  bool told = false;
  for (const auto& p : state.rec.processes) told = told || p.pace.warned;
  for (auto& p : state.rec.processes) {
    if (p.pace.warned) continue;
    const auto tail = platform::read_file(p.log_path, 4096);
    const auto progress = tail ? last_progress(*tail) : std::nullopt;
    if (!progress || !p.pace.observe(*progress, p.fps, now, state.watch.pace)) continue;
    p.pace.warned = true;
    log::warn(
        "watch_recording: koder nie nadąża dla {}: {:.0f}% klatek w ostatnich sekundach, "
        "prędkość {:.2f}x",
        p.output_path, 100 * p.pace.kept(), p.pace.speed());
    if (told) continue;
    told = true;
    return std::string(kEncoderBehindWarning);
  }
  return std::nullopt;
}

// Finishes the recording the usual way and words what the user is told.
std::string end_recording(AppState& state, const Finding& f) {
  std::string why;
  switch (f.kind) {
    case Trouble::ended:
      log::error("watch_recording: FFmpeg zakończył pracę bez polecenia (kod {}) dla {}",
                 f.exit_code, f.path);
      why = "Nagrywanie przerwane: FFmpeg zakończył pracę przed zatrzymaniem.";
      break;
    case Trouble::cannot_write:
      log::error("watch_recording: FFmpeg nie może zapisywać {}: {}", f.path, log_tail(f.log_path));
      why = "Nagrywanie przerwane: nie można zapisywać pliku.";
      break;
    case Trouble::picture_ended:
      log::error("watch_recording: {} dla {}", f.reason, f.path);
      why = fmt::format("Nagrywanie przerwane: {}.", f.reason);
      break;
    case Trouble::low_space:
      log::warn("watch_recording: zostało {} MB wolnego miejsca w {}, zatrzymuję nagrywanie",
                f.free >> 20, f.path);
      why = fmt::format("Nagrywanie zatrzymane: na dysku zostało mniej niż {} MB wolnego miejsca.",
                        free_space_floor(state) >> 20);
      break;
  }
  // Only a recording stopped while all is well is worth the wait for its last seconds.
  auto result = finish_recording(state, f.kind == Trouble::low_space);
  std::string message;
  if (!result) {
    message = f.kind == Trouble::low_space ? why + "\n" + result.error() : result.error();
  } else {
    message = fmt::format("{} Zapisano: {}", why, fmt::join(result->paths, ", "));
  }
  state.rec.ended_early = message;
  return message;
}

}  // namespace

std::optional<std::string> check_running_recording(AppState& state) {
  std::unique_lock lock(state.main_mutex, std::try_to_lock);
  // A busy lock means a start or stop is under way: it decides the outcome itself.
  if (!lock.owns_lock() || state.poisoned || !state.rec.recording) return std::nullopt;
  std::string message;
  std::vector<std::string> push_warnings;
  std::optional<std::string> behind;
  try {
    const auto found = find_trouble(state, push_warnings);
    if (!found) {
      behind = check_pace(state);
      lock.unlock();
      // Only the first: with a file per monitor every stream goes to the same receiver.
      if (!push_warnings.empty()) {
        nlohmann::json event = {{"type", "push-failed"}, {"message", push_warnings.front()}};
        state.events.publish(event.dump(-1, ' ', true));
      }
      // Not an end: the recording goes on, and the page shows it as a warning.
      if (behind) {
        nlohmann::json event = {{"type", "recording-warning"}, {"message", *behind}};
        state.events.publish(event.dump(-1, ' ', true));
      }
      return std::nullopt;
    }
    message = end_recording(state, *found);
  } catch (const std::exception& e) {
    state.poisoned = true;
    log::error("watch_recording: {}", e.what());
    return std::nullopt;
  }
  // Still under the lock: the end reaches every listener before a next start's state does.
  nlohmann::json event = {{"type", "recording-ended"}, {"message", message}};
  state.events.publish(event.dump(-1, ' ', true));
  const std::expected<RecordResult, std::string> ended = std::unexpected(message);
  publish_state(state, &ended);
  lock.unlock();
  return message;
}

void start_recording_watch(AppState& state) {
  if (state.watcher.joinable()) return;
  state.watcher = std::jthread([&state](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(state.watch_mutex);
        state.watch_wake.wait_for(lock, stop, state.watch.period, [] { return false; });
      }
      if (stop.stop_requested()) break;
      (void)check_running_recording(state);
    }
  });
}

}  // namespace ekr
