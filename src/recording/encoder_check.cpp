/*
 * Finds out which hardware encoders the given FFmpeg can really open, by starting a tiny encode
 * with each and looking at its exit code. run() ties the outcome to an identity string of the
 * FFmpeg file, so a stored result is reused only while that file stays the same.
 * start_background() switches the check on and does the first run in a thread; current() waits for
 * a run under way and repeats it when the identity differs. The features read from the version
 * output are stored before the slow encoder tries, so features() can answer without waiting for
 * them. The mutex guards this shared state but is not held while FFmpeg runs.
 */
#include "recording/encoder_check.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/record_config.hpp"
#include "sources/ffmpeg.hpp"
#include "text/text.hpp"

namespace ekr {
namespace {

using Clock = std::chrono::steady_clock;

// An encoder that opens does so well within this on any machine; one that hangs while
// opening its device is tried at start as before.
constexpr auto kCheckLimit = std::chrono::seconds(15);

// The file that starts: a bare program name is found the way process creation finds it.
std::optional<std::filesystem::path> locate(const std::string& program) {
  namespace fs = std::filesystem;
  const auto found = platform::find_program(program);
  if (!found) return std::nullopt;
  const fs::path p = text::utf8_path(*found);
  std::error_code ec;
  // Rejects a directory or a path that no longer exists, so callers get only a regular file.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace

const std::vector<std::string>& hardware_encoders() {
  static const std::vector<std::string> names = {"h264_nvenc", "h264_amf", "h264_qsv",
                                                 "hevc_nvenc", "hevc_amf", "hevc_qsv"};
  return names;
}

std::vector<std::string> encoder_open_check_args(const std::string& encoder,
                                                 const ffargs::FfmpegFeatures& features) {
  // The encoder with the options a recording gives it at the default quality, fed one
  // frame of a common size; an encoder whose device or driver is missing fails to open.
  RecordConfig cfg;
  cfg.quality = "high";
  // The colour source never ends by itself; the limit of one frame makes the process exit.
  std::vector<std::string> args = {
      "-hide_banner", "-nostdin", "-loglevel", "error",
      "-f",           "lavfi",    "-i",        "color=c=black:s=1280x720:r=30",
      "-frames:v",    "1"};
  const auto enc = ffargs::encoder_args(cfg, encoder, false, features);
  args.insert(args.end(), enc.begin(), enc.end());
  // The null muxer discards the encoded frame, so no output file is left behind.
  args.insert(args.end(), {"-f", "null", "-"});
  return args;
}

std::optional<std::string> ffmpeg_identity(const std::string& ffmpeg) {
  namespace fs = std::filesystem;
  const auto found = locate(ffmpeg);
  if (!found) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::canonical(*found, ec);
  // When links cannot be resolved the located path serves instead. The calls below reset ec on
  // success, so the earlier failure does not leak into their checks.
  const fs::path& p = ec ? *found : resolved;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  // Path, size and modification time, as in "/usr/bin/ffmpeg|1000|5000": an update in place
  // changes the string even if the size stays equal.
  return text::path_utf8(p) + "|" + std::to_string(size) + "|" +
         std::to_string(mtime.time_since_epoch().count());
}

std::optional<std::string> read_ffmpeg_version(const std::string& ffmpeg) {
  return sources::ffmpeg_version_output(ffmpeg);
}

// An encoder that could not be started, could not be waited for or ran out of time gets no entry
// in the map, which differs from an entry of false.
std::map<std::string, bool> check_encoders_open(const std::string& ffmpeg,
                                                const std::vector<std::string>& names,
                                                const ffargs::FfmpegFeatures& features) {
  struct Running {
    std::string name;
    platform::Child child;
  };
  // All at once: each one mostly waits for a device to answer.
  std::vector<Running> running;
  for (const auto& name : names) {
    auto sink = platform::create_truncated(platform::null_device());
    if (!sink) continue;
    auto cmd = platform::hidden_command(ffmpeg);
    cmd.args = encoder_open_check_args(name, features);
    auto child = platform::spawn_with_stdin_pipe(cmd, *sink);
    if (!child) continue;
    running.push_back({name, std::move(*child)});
  }
  std::map<std::string, bool> opens;
  const auto deadline = Clock::now() + kCheckLimit;
  while (!running.empty()) {
    std::erase_if(running, [&](Running& r) {
      auto st = r.child.try_wait();
      // Three outcomes: a failed query drops the process without a result, an empty value means it
      // still runs, and an exit code settles it (0 gives true, 1 gives false).
      if (!st) return true;
      if (!*st) return false;
      opens[r.name] = **st == 0;
      return true;
    });
    if (running.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only processes past the deadline are left here; each is ended and then waited for.
  for (auto& r : running) {
    r.child.terminate();
    r.child.wait();
  }
  return opens;
}

EncoderCheck::EncoderCheck(OpenChecker checker, VersionReader version)
    : checker_(std::move(checker)), version_(std::move(version)) {}

EncoderCheck::~EncoderCheck() {
  // The thread uses this object's members, so it must end before they are destroyed.
  if (background_.joinable()) background_.join();
}

EncoderCheck::Result EncoderCheck::run(const std::string& ffmpeg) {
  Result r;
  r.identity = ffmpeg_identity(ffmpeg).value_or("");
  // No identity means no file to test; the result stays empty.
  if (r.identity.empty()) return r;
  r.features = ffargs::ffmpeg_features(version_(ffmpeg).value_or(""));
  {
    std::lock_guard lock(m_);
    known_features_ = {r.identity, r.features};
  }
  r.opens = checker_(ffmpeg, hardware_encoders(), r.features);
  return r;
}

void EncoderCheck::start_background(const std::string& ffmpeg) {
  std::lock_guard lock(m_);
  // Later calls do nothing, even with another path; current() notices the different identity.
  if (enabled_) return;
  enabled_ = true;
  running_ = true;
  try {
    background_ = std::thread([this, ffmpeg] {
      Result r = run(ffmpeg);
      std::lock_guard done(m_);
      last_ = std::move(r);
      running_ = false;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    // Without a thread the first start checks for itself.
    running_ = false;
  }
}

std::optional<EncoderCheck::Result> EncoderCheck::current(const std::string& ffmpeg) {
  const std::string identity = ffmpeg_identity(ffmpeg).value_or("");
  std::unique_lock lock(m_);
  if (!enabled_ || identity.empty()) return std::nullopt;
  // The wait releases the mutex, which the running check needs to store its result.
  cv_.wait(lock, [&] { return !running_; });
  if (!last_ || last_->identity != identity) {
    // Claims the run before unlocking, so other callers wait for this result instead of starting
    // their own; run() locks the mutex itself.
    running_ = true;
    lock.unlock();
    Result r = run(ffmpeg);
    lock.lock();
    last_ = std::move(r);
    running_ = false;
    cv_.notify_all();
  }
  return last_;
}

std::set<std::string> EncoderCheck::unavailable(const std::string& ffmpeg) {
  const auto checked = current(ffmpeg);
  // Before start_background(), or without an FFmpeg file, no encoder is ruled out.
  if (!checked) return {};
  std::set<std::string> out;
  // Encoders without an entry are not reported, so a timed-out one can still be tried.
  for (const auto& [name, opens] : checked->opens)
    if (!opens) out.insert(name);
  return out;
}

ffargs::FfmpegFeatures EncoderCheck::features(const std::string& ffmpeg) {
  // Never waits for the open checks: a start with one candidate does not need them.
  const std::string identity = ffmpeg_identity(ffmpeg).value_or("");
  {
    std::lock_guard lock(m_);
    if (!identity.empty() && known_features_ && known_features_->first == identity)
      return known_features_->second;
  }
  const auto features = ffargs::ffmpeg_features(version_(ffmpeg).value_or(""));
  std::lock_guard lock(m_);
  // Without an identity the features are returned but not stored, since a later change of the file
  // could not be noticed.
  if (!identity.empty()) known_features_ = {identity, features};
  return features;
}

}  // namespace ekr
