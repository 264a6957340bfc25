#include "recording/catch_up.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>

#include "platform/files.hpp"

namespace ekr {

namespace {

using Clock = std::chrono::steady_clock;

// FFmpeg prints a statistics line every half second, so the latest one may be that old:
// the target allows for it, and a lag of under half of it is not worth a wait.
constexpr double kStatsPeriod = 0.5;
// The muxer writes audio and video in step, within a packet or two of each other.
constexpr double kInterleaveMargin = 0.1;

bool parse_uint(std::string_view s, uint64_t& out) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return false;
  const char* first = s.data() + b;
  const auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), out);
  return ec == std::errc() && ptr != first;
}

// "HH:MM:SS.cc", possibly negative at the very start; "N/A" before anything is written.
std::optional<double> parse_time(std::string_view s) {
  if (s.starts_with("N/A")) return 0.0;
  bool negative = false;
  if (s.starts_with('-')) {
    negative = true;
    s.remove_prefix(1);
  }
  uint64_t h = 0, m = 0;
  const auto c1 = s.find(':');
  if (c1 == std::string_view::npos || !parse_uint(s.substr(0, c1), h)) return std::nullopt;
  const auto rest = s.substr(c1 + 1);
  const auto c2 = rest.find(':');
  if (c2 == std::string_view::npos || !parse_uint(rest.substr(0, c2), m)) return std::nullopt;
  const auto sec_text = rest.substr(c2 + 1);
  const auto end = sec_text.find_first_not_of("0123456789.");
  const std::string sec_str(sec_text.substr(0, end));
  // A line cut off mid-number is not trusted: its whole "SS.cc" must be there.
  if (sec_str.size() < 5 || sec_str[2] != '.') return std::nullopt;
  double sec = 0;
  const auto [ptr, ec] = std::from_chars(sec_str.data(), sec_str.data() + sec_str.size(), sec);
  if (ec != std::errc() || ptr != sec_str.data() + sec_str.size()) return std::nullopt;
  const double t = static_cast<double>(h * 3600 + m * 60) + sec;
  return negative ? 0.0 : t;
}

// A count such as "dup=3" on the line; 0 when it is not there.
uint64_t counter(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return 0;
  uint64_t v = 0;
  const auto digits = line.substr(at + key.size());
  return parse_uint(digits.substr(0, digits.find_first_not_of(" 0123456789")), v) ? v : 0;
}

struct Pending {
  std::size_t index;
  double target_s;
  double sound_s;  // how far the sound reached when called (at least the picture)
  double written_s;
  Clock::time_point changed;
};

// Only the end of the log matters, and after an hour of recording it holds some 7000
// statistics lines.
std::optional<FfmpegProgress> read_progress(const RecordingProcess& p) {
  const auto tail = platform::read_file(p.log_path, 4096);
  if (!tail) return std::nullopt;
  return last_progress(*tail);
}

}  // namespace

std::optional<FfmpegProgress> last_progress(std::string_view log) {
  // The newest complete line wins; the one being written may be cut short.
  auto pos = log.rfind("time=");
  while (pos != std::string_view::npos) {
    const auto frame = log.rfind("frame=", pos);
    const auto line_start = log.find_last_of("\r\n", pos);
    // Both fields must belong to the same line.
    if (frame != std::string_view::npos &&
        (line_start == std::string_view::npos || frame > line_start)) {
      uint64_t frames = 0;
      const auto frames_text = log.substr(frame + 6, pos - frame - 6);
      const auto written = parse_time(log.substr(pos + 5));
      if (parse_uint(frames_text.substr(0, frames_text.find_first_not_of(" 0123456789")), frames) &&
          written) {
        const auto line_end = log.find_first_of("\r\n", pos);
        const auto line = log.substr(
            frame, line_end == std::string_view::npos ? std::string_view::npos : line_end - frame);
        return FfmpegProgress{frames, *written, counter(line, "dup="), counter(line, "drop=")};
      }
    }
    if (pos == 0) break;
    pos = log.rfind("time=", pos - 1);
  }
  return std::nullopt;
}

CatchUpOutcome let_encoders_catch_up(std::vector<RecordingProcess>& processes,
                                     const CatchUpLimits& limits) {
  const auto began = Clock::now();
  CatchUpOutcome outcome;
  outcome.sound_left_s.assign(processes.size(), 0.0);
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    auto& p = processes[i];
    if (!p.has_audio || p.fps == 0) continue;
    auto st = p.child.try_wait();
    if (!st || *st) continue;
    const auto progress = read_progress(p);
    if (!progress) continue;
    // Frames handed to the encoder stand for what was captured, but they fall short when
    // a busy FFmpeg drops frames; the sound we fed it tells exactly how far its audio reaches.
    const double captured = static_cast<double>(progress->frames) / static_cast<double>(p.fps);
    double sound = 0;
    for (const auto* track : {p.feeds.system_audio.get(), p.feeds.microphone.get()})
      if (track) sound = std::max(sound, track->seconds_delivered());
    const double target = std::max(captured + kStatsPeriod, sound + kInterleaveMargin);
    // A sound FFmpeg reads itself reaches as far as the picture captured with it.
    sound = std::max(sound, captured);
    // Statistics up to a period old make a lag of that much look like one; half a period more
    // is not worth a wait.
    if (target - progress->written_s < 1.5 * kStatsPeriod) continue;
    pending.push_back({i, target, sound, progress->written_s, began});
  }
  outcome.waited_at_all = !pending.empty();
  const auto left = [&](const Pending& w) {
    // The statistics lag by up to a period, so only more than that counts as left out.
    const double gap = w.sound_s - w.written_s;
    outcome.sound_left_s[w.index] = gap > kStatsPeriod ? gap : 0.0;
  };
  while (!pending.empty()) {
    if (Clock::now() - began >= limits.max_wait) {
      for (const auto& w : pending) left(w);
      break;
    }
    std::this_thread::sleep_for(limits.poll);
    const auto now = Clock::now();
    std::erase_if(pending, [&](Pending& w) {
      auto& p = processes[w.index];
      auto st = p.child.try_wait();
      if (!st || *st) return true;  // judged by the stop as an exit of its own
      const auto progress = read_progress(p);
      if (!progress) return true;
      if (progress->written_s >= w.target_s) return true;
      if (progress->written_s != w.written_s) {
        w.written_s = progress->written_s;
        w.changed = now;
      }
      if (now - w.changed < limits.stall) return false;
      left(w);
      return true;
    });
  }
  outcome.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  return outcome;
}

}  // namespace ekr
