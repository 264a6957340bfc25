/*
 * Builds the running capture behind one recorded sound and tears it down again. A start function
 * probes the device's format, has the caller's pipe maker create the pipe, then hands both to a
 * shared helper that launches the threads. The capture thread owns the pipe from then on; the feed
 * object shares with it a stop flag, a frame counter, the outcome of opening the device and the
 * picture clock. Destroying the feed ends the capture.
 */
#include "feeds/sound_feed.hpp"

#include <fmt/format.h>

#include <system_error>

#include "app/logger.hpp"
#include "feeds/sound_pump.hpp"
#include "platform/audio.hpp"
#include "platform/pipe.hpp"

namespace ekr {

namespace {
constexpr const char* kStartError = "Nie można uruchomić nagrywania dźwięku systemowego: ";
}  // namespace

SoundFeed::SoundFeed(std::string pipe_name, MixFormat format,
                     std::shared_ptr<std::atomic<bool>> stop_flag)
    : pipe_name_(std::move(pipe_name)), format_(format), stop_flag_(std::move(stop_flag)) {}

// The flag must be set before the joins, because the thread loops run until they see it. A thread
// that was never started, such as the keep-alive of a microphone, is not joinable and is skipped.
SoundFeed::~SoundFeed() {
  stop_flag_->exchange(true, std::memory_order_seq_cst);
  if (capture_thread.joinable()) capture_thread.join();
  if (keepalive_thread.joinable()) keepalive_thread.join();
}

double SoundFeed::seconds_delivered() const {
  // A zero rate would turn the division into NaN or infinity. Otherwise 96000 frames at 48000 Hz
  // give 2.0 seconds.
  if (format_.sample_rate == 0) return 0;
  return static_cast<double>(delivered_frames->load()) / format_.sample_rate;
}

std::optional<std::string> SoundFeed::silence_warning(std::chrono::milliseconds limit) const {
  // No value means the outcome was still unknown at the limit, and an empty string means the
  // device opened; neither gives a warning.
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

// Playback adds the keep-alive thread. Microphone makes the capture loop allow longer pauses
// before it writes silence: after 100 ms packets it waits 150 ms instead of 50 ms.
enum class Source { Playback, Microphone };

using PipePtr = std::unique_ptr<platform::PipeServer>;

// The capture thread reading through `open` into `pipe` (and, for a playback device, the
// keep-alive before it).
std::expected<std::unique_ptr<SoundFeed>, std::string> start_capture(const std::string& device_id,
                                                                     const MixFormat& format,
                                                                     PipePtr pipe, OpenStream open,
                                                                     Source source) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The name is read here because the pipe is moved into the capture thread's arguments below.
  auto capture = std::make_unique<SoundFeed>(pipe->name(), format, stop);
  try {
    if (source == Source::Playback)
      capture->keepalive_thread =
          std::thread(audio::keepalive, audio::KeepaliveParams{device_id, stop});
    // Bytes for one sample of every channel: 2 channels of 16 bits make 4.
    const uint32_t frame_size = uint32_t{format.channels} * (format.bits_per_sample / 8u);
    // The opens watch the stop flag, so a hung audio server cannot hold up a stop.
    capture->capture_thread = std::thread(
        [open, stop](audio::CaptureParams params) {
          // Capturing by reference works because this call returns only once the capture loop and
          // its early open have finished.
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

std::expected<std::unique_ptr<SoundFeed>, std::string> start_system_sound(
    const std::string& device_id, const PipeMaker& make_pipe) {
  // Probing comes first, so a device that cannot be probed leaves no pipe behind.
  auto format = platform::probe_mix_format(device_id);
  if (!format) return std::unexpected(kStartError + format.error());
  auto pipe = make_pipe();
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

std::expected<std::unique_ptr<SoundFeed>, std::string> start_microphone_sound(
    const std::string& source, const PipeMaker& make_pipe) {
  auto format = platform::probe_microphone_format(source);
  if (!format) return std::unexpected(format.error());
  auto pipe = make_pipe();
  // Here the system's reason goes into the returned text itself, not the log.
  if (!pipe)
    return std::unexpected(fmt::format("{}: {}", platform::pipe_create_failure(), pipe.error()));
  return start_capture(source, *format, std::move(*pipe), platform::open_microphone,
                       Source::Microphone);
}

}  // namespace ekr
