#include "recording/inputs.hpp"

#include <fmt/format.h>

#include <atomic>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"

namespace ekr {
namespace {
// Number the pipes of this program run; every start takes a new value, also one whose launch
// fails afterwards.
std::atomic<uint64_t> g_pipe_counter{0};
std::atomic<uint64_t> g_fifo_counter{0};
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

PipeMaker sound_pipe_maker() {
  return []() -> std::expected<std::unique_ptr<platform::PipeServer>, std::string> {
    auto name = audio_pipe_name(platform::capture_api(), g_pipe_counter.fetch_add(1));
    if (!name) return std::unexpected(name.error());
    return platform::create_pipe(*name);
  };
}

// A FIFO of its own for each part (and each recording), in the private runtime folder.
PipeMaker video_pipe_maker() {
  return []() -> std::expected<std::unique_ptr<platform::PipeServer>, std::string> {
    auto dir = platform::private_runtime_dir();
    if (!dir) return std::unexpected(dir.error());
    return platform::create_pipe(
        *dir + platform::path_separator() +
        ffargs::video_fifo_file_name(platform::process_id(), g_fifo_counter.fetch_add(1)));
  };
}

std::expected<std::unique_ptr<SoundFeed>, std::string> start_system_audio(
    const std::string& device_id) {
  return start_system_sound(device_id, sound_pipe_maker());
}

std::expected<std::unique_ptr<SoundFeed>, std::string> start_microphone_audio(
    const std::string& source) {
  return start_microphone_sound(source, sound_pipe_maker());
}

std::string screen_cast_token_key(const RecordConfig& cfg, std::optional<std::size_t> per_monitor) {
  if (cfg.source == "window") return "window";
  if (per_monitor) return fmt::format("monitor{}", *per_monitor + 1);
  return "monitor";
}

std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast(
    const RecordConfig& cfg, const std::string& token_key, const CastCut& cut) {
  platform::ScreenCastRequest req;
  req.window = cfg.source == "window";
  req.max_fps = cfg.fps;
  return start_screen_cast_feed(
      req, token_key, video_pipe_maker(),
      [&](const GrantedCast& granted) -> std::expected<std::optional<CastCrop>, std::string> {
        log::info("start_recording: obraz z portalu {}x{} ({})", granted.first.width,
                  granted.first.height, ffargs::raw_pixel_format(granted.first.layout));
        if (!cut) return std::nullopt;
        return cut(granted);
      });
}

ffargs::VideoInput screen_cast_input(const ScreenCastFeed& feed) {
  const CastPicture p = feed.picture();
  return ffargs::screen_cast_video_input(p.fps, p.width, p.height, p.layout, p.pipe_name);
}

}  // namespace ekr
