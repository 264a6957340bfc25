#pragma once
// Which hardware encoders FFmpeg can open on this computer. A start that tried each of
// them in turn spent a whole FFmpeg launch (and, with system audio, the probe of the raw
// audio input) on every one that cannot open; knowing beforehand, the start tries only
// the ones that can. The check runs in the background when the program starts, and again
// when the FFmpeg executable is another one or has changed since.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording/ffmpeg_args.hpp"

namespace ekr {

// The hardware encoders any configuration may list, in no particular order.
const std::vector<std::string>& hardware_encoders();

// FFmpeg arguments that open one encoder on one generated frame and write nothing, with the
// options a recording gives it on this FFmpeg.
std::vector<std::string> encoder_open_check_args(const std::string& encoder,
                                                 const ffargs::FfmpegFeatures& features = {});

// Tells apart two FFmpeg executables, or one that was replaced: its resolved path, size
// and modification time. nullopt when it cannot be found.
std::optional<std::string> ffmpeg_identity(const std::string& ffmpeg);

// Runs the open check of each name against the FFmpeg at the path: true for those that
// opened. A name whose check could not be run or did not end in time is left out, so it
// is tried at start as before.
using OpenChecker = std::function<std::map<std::string, bool>(
    const std::string& ffmpeg, const std::vector<std::string>& names,
    const ffargs::FfmpegFeatures& features)>;
std::map<std::string, bool> check_encoders_open(const std::string& ffmpeg,
                                                const std::vector<std::string>& names,
                                                const ffargs::FfmpegFeatures& features = {});

// FFmpeg's "-version" output, or nullopt when it cannot be run.
using VersionReader = std::function<std::optional<std::string>(const std::string& ffmpeg)>;
std::optional<std::string> read_ffmpeg_version(const std::string& ffmpeg);

class EncoderCheck {
 public:
  explicit EncoderCheck(OpenChecker checker = check_encoders_open,
                        VersionReader version = read_ffmpeg_version);
  EncoderCheck(const EncoderCheck&) = delete;
  EncoderCheck& operator=(const EncoderCheck&) = delete;
  ~EncoderCheck();

  // Starts checking the FFmpeg at the path on a thread of its own. Until this is called,
  // unavailable() answers nothing and no check is ever run.
  void start_background(const std::string& ffmpeg);

  // The encoders the FFmpeg at the path cannot open. Waits for a check of it in progress;
  // checks it now when it is not the one checked last (another path, or replaced).
  std::set<std::string> unavailable(const std::string& ffmpeg);

  // What the FFmpeg at the path offers of the argument lists, from its version: read once
  // per executable (again when it is another one or replaced), by the check when it runs.
  ffargs::FfmpegFeatures features(const std::string& ffmpeg);

 private:
  struct Result {
    std::string identity;
    ffargs::FfmpegFeatures features;
    std::map<std::string, bool> opens;
  };
  Result run(const std::string& ffmpeg);
  // The check of the FFmpeg at the path, brought up to date; nullopt when not started or
  // when it cannot be found. Takes the lock.
  std::optional<Result> current(const std::string& ffmpeg);

  OpenChecker checker_;
  VersionReader version_;
  std::mutex m_;
  std::condition_variable cv_;
  bool enabled_ = false;
  bool running_ = false;
  std::optional<Result> last_;
  std::optional<std::pair<std::string, ffargs::FfmpegFeatures>> known_features_;  // by identity
  std::thread background_;
};

}  // namespace ekr
