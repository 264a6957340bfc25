#include "recording/system_audio.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/logger.hpp"
#include "audio/pump.hpp"
#include "platform/audio.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_args.hpp"

namespace ekr {

namespace {
constexpr const char* kStartError = "Nie można uruchomić nagrywania dźwięku systemowego: ";
// Numbers the audio pipes of this program run; every start takes a new value, also one
// whose launch fails afterwards.
std::atomic<uint64_t> g_pipe_counter{0};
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

SystemAudioCapture::SystemAudioCapture(std::string pipe_name, MixFormat format,
                                       std::shared_ptr<std::atomic<bool>> stop_flag)
    : pipe_name_(std::move(pipe_name)), format_(format), stop_flag_(std::move(stop_flag)) {}

SystemAudioCapture::~SystemAudioCapture() {
  stop_flag_->exchange(true, std::memory_order_seq_cst);
  if (capture_thread.joinable()) capture_thread.join();
  if (keepalive_thread.joinable()) keepalive_thread.join();
}

double SystemAudioCapture::seconds_delivered() const {
  if (format_.sample_rate == 0) return 0;
  return static_cast<double>(delivered_frames->load()) / format_.sample_rate;
}

std::optional<std::string> SystemAudioCapture::silence_warning(
    std::chrono::milliseconds limit) const {
  const auto failure = open_outcome->wait(limit);
  if (!failure || failure->empty()) return std::nullopt;
  return fmt::format(
      "Nie można przechwycić dźwięku systemowego ({}): w nagraniu zamiast niego będzie cisza.",
      *failure);
}

namespace {
using OpenStream =
    std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError> (*)(
        const std::string&, const std::atomic<bool>*);

enum class Source { Playback, Microphone };

using PipePtr = std::unique_ptr<platform::PipeServer>;

// The pipe of a new launch, named afresh; the error is the system's reason.
std::expected<PipePtr, std::string> new_pipe() {
  auto name = audio_pipe_name(platform::capture_api(), g_pipe_counter.fetch_add(1));
  if (!name) return std::unexpected(name.error());
  return platform::create_pipe(*name);
}

// The capture thread reading through `open` into `pipe` (and, for a playback device, the
// keep-alive before it).
std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start_capture(
    const std::string& device_id, const MixFormat& format, PipePtr pipe, OpenStream open,
    Source source) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto capture = std::make_unique<SystemAudioCapture>(pipe->name(), format, stop);
  try {
    if (source == Source::Playback)
      capture->keepalive_thread =
          std::thread(audio::keepalive, audio::KeepaliveParams{device_id, stop});
    const uint32_t frame_size = uint32_t{format.channels} * (format.bits_per_sample / 8u);
    // The opens watch the stop flag, so a hung audio server cannot hold up a stop.
    capture->capture_thread = std::thread(
        [open, stop](audio::CaptureParams params) {
          audio::capture_with(std::move(params),
                              [&](const std::string& id) { return open(id, stop.get()); });
        },
        audio::CaptureParams{device_id, stop, std::move(pipe), format.sample_rate,
                             format.bits_per_sample, frame_size, capture->delivered_frames,
                             capture->open_outcome, capture->picture,
                             source == Source::Microphone});
  } catch (const std::system_error& e) {
    // Whatever did start is stopped and joined by the capture's destructor; a pipe that
    // never reached its thread is closed and removed with the thread's arguments.
    return std::unexpected(std::string(e.what()));
  }
  return capture;
}
}  // namespace

std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start_system_audio(
    const std::string& device_id) {
  auto format = platform::probe_mix_format(device_id);
  if (!format) return std::unexpected(kStartError + format.error());
  auto pipe = new_pipe();
  if (!pipe) {
    // The page gets the fixed text; the log keeps the system's reason.
    log::error("{}{}: {}", kStartError, platform::pipe_create_failure(), pipe.error());
    return std::unexpected(kStartError + std::string(platform::pipe_create_failure()));
  }
  auto started = start_capture(device_id, *format, std::move(*pipe), platform::open_loopback,
                               Source::Playback);
  if (!started) return std::unexpected(kStartError + started.error());
  return started;
}

std::expected<std::unique_ptr<SystemAudioCapture>, std::string> start_microphone_audio(
    const std::string& source) {
  auto format = platform::probe_microphone_format(source);
  if (!format) return std::unexpected(format.error());
  auto pipe = new_pipe();
  // The caller logs this and lets FFmpeg read the source instead.
  if (!pipe)
    return std::unexpected(fmt::format("{}: {}", platform::pipe_create_failure(), pipe.error()));
  return start_capture(source, *format, std::move(*pipe), platform::open_microphone,
                       Source::Microphone);
}

}  // namespace ekr
