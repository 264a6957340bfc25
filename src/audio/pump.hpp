#pragma once
// The capture loop that copies loopback audio into FFmpeg's pipe, filling gaps with
// silence, and the loop that keeps a silent render stream alive.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/audio.hpp"

namespace ekr::audio {

struct CaptureParams {
  std::string device_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::unique_ptr<platform::AudioPipeServer> pipe;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  // Frames written to the current client so far, silence included (optional): how far
  // FFmpeg's audio input reaches, for the stop.
  std::shared_ptr<std::atomic<uint64_t>> delivered_frames = {};
};
// Thread body: serves one client after another until the stop flag is set.
void capture(CaptureParams params);

struct KeepaliveParams {
  std::string device_id;
  std::shared_ptr<std::atomic<bool>> stop_flag;
};
// Thread body: renders silence on the device until the stop flag is set.
void keepalive(KeepaliveParams params);

// The same loops over a chosen way of opening the device's streams, so they can run
// against scripted streams. capture() and keepalive() use the platform's.
using LoopbackOpener =
    std::function<std::expected<std::unique_ptr<platform::LoopbackStream>, platform::OpenError>(
        const std::string& device_id)>;
using KeepaliveOpener =
    std::function<std::expected<std::unique_ptr<platform::KeepaliveStream>, platform::OpenError>(
        const std::string& device_id)>;
void capture_with(CaptureParams params, const LoopbackOpener& open);
void keepalive_with(KeepaliveParams params, const KeepaliveOpener& open);

// Frames of silence covering elapsed_ns at the rate, rounded down, at most one second.
[[nodiscard]] uint32_t silence_frames(uint64_t elapsed_ns, uint32_t sample_rate);

// The log lines for a stream that could not be opened ("audio::capture: ..." and
// "audio::keepalive: ...").
[[nodiscard]] std::string capture_open_message(const platform::OpenError& e,
                                               const std::string& device_id);
[[nodiscard]] std::string keepalive_open_message(const platform::OpenError& e);

}  // namespace ekr::audio
