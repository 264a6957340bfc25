/*
 * Turns one captured frame of a monitor or region into a BMP data URL by running FFmpeg once and
 * encoding its output file. On PipeWire the frame is first fetched through the desktop's grant,
 * cropped in memory and written raw for FFmpeg to convert; the other grabbers let FFmpeg capture
 * the screen itself. Both ways meet at the same run, read and encode steps. Previews share fixed
 * file names, so they run one at a time.
 */
#include "recording/preview.hpp"

#include <mutex>
#include <optional>
#include <string_view>

#include "app/logger.hpp"
#include "feeds/screen_cast_feed.hpp"
#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "recording/ffmpeg_args.hpp"
#include "recording/inputs.hpp"
#include "recording/record_config.hpp"
#include "recording/region.hpp"
#include "recording/region_cast.hpp"
#include "recording/region_select.hpp"
#include "sources/ffmpeg.hpp"
#include "sources/monitors.hpp"

namespace ekr {

namespace {}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to
  // 0xFFFFFFFF and spoil its neighbours in the group.
  const auto byte = [&](std::size_t k) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k]));
  };
  // Whole groups: three bytes become one 24-bit number, read as four 6-bit indexes. "Man" is
  // 0x4D616E, so 19, 22, 5, 46, which gives "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over; the absent ones count as zero bits and '=' fills the group up
  // to four. "M" gives "TQ==", "Ma" gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> capture_preview(const std::string& monitor) {
  // Every preview uses the same file, and the browser bridge may deliver calls in parallel.
  static std::mutex one_at_a_time;
  // Held until the function returns, so another call can't overwrite or remove the picture between
  // FFmpeg's run and the read.
  std::lock_guard lock(one_at_a_time);
  const std::string program = sources::ffmpeg_path();
  // A private folder: FFmpeg's "-y" must not follow a link someone planted under a shared name.
  auto dir = platform::private_runtime_dir();
  if (!dir) return std::unexpected("Preview failed: " + dir.error());
  const std::string path = *dir + platform::path_separator() + "ekranolog_preview.bmp";

  auto cmd = platform::hidden_command(program);
  std::optional<std::string> frame_path;
  const auto api = platform::capture_api();
  if (api == platform::CaptureApi::PipeWire) {
    // The desktop grants the picture as for a recording of the screen (with that grant, so
    // the user is asked once for both) and its chooser, not `monitor`, picks the output. A
    // region's preview is cut from its own monitor's stream, under its recording's grant.
    platform::ScreenCastRequest req;
    req.max_fps = 5;  // one frame is taken; the desktop need not copy more meanwhile
    RecordConfig screen;
    screen.source = "screen";
    std::string key = screen_cast_token_key(screen, std::nullopt);
    // Set only for a region. The crop needs the size of the delivered frame, so the fitted region
    // and its stream are kept until the grant is there.
    std::optional<std::pair<ffargs::Rect, region::RegionStream>> cut;
    const auto monitors = region::live_monitor_rects();
    if (const auto wanted = region::parse_preview_region(monitor)) {
      auto fitted = region::fit_region(*wanted, monitors);
      // A failed fit is carried over as a failed stream, so the one check below handles both
      // errors.
      auto stream =
          fitted
              ? region::region_stream(*fitted, monitors)
              : std::expected<region::RegionStream, std::string>(std::unexpected(fitted.error()));
      if (!stream) {
        log::warn("capture_preview: {}", stream.error());
        return std::unexpected("Preview capture failed");
      }
      key = stream->token_key;
      cut.emplace(*fitted, std::move(*stream));
    }
    // The key must be final by now: a region has already replaced the screen's key with its own
    // stream's.
    auto granted = open_granted_cast(req, key);
    if (!granted) return std::unexpected("Preview failed: " + granted.error());
    const auto& frame = granted->first;
    ffargs::Rect keep{0, 0, frame.width, frame.height};
    if (cut) {
      auto crop = region::region_crop(cut->first, monitors, cut->second, granted->cast->source(),
                                      frame.width, frame.height);
      if (!crop) return std::unexpected("Preview failed: " + crop.error());
      keep = *crop;
    }
    std::string pixels;
    pixels.reserve(std::size_t{keep.width} * keep.height * 4);
    // Copies only the kept part of each row, 4 bytes per pixel, leaving no gaps between rows. With
    // a frame 1920 wide and keep at (100, 10), the first row starts at byte (10 * 1920 + 100) * 4
    // = 77200.
    for (uint32_t y = 0; y < keep.height; ++y)
      pixels.append(reinterpret_cast<const char*>(frame.view.data()) +
                        (std::size_t{keep.y + y} * frame.width + keep.x) * 4,
                    std::size_t{keep.width} * 4);
    frame_path = *dir + platform::path_separator() + "ekranolog_preview.raw";
    auto file = platform::create_truncated(*frame_path);
    if (!file) return std::unexpected("Preview failed: " + file.error());
    const bool written = platform::write_all(*file, pixels);
    // The handle is given up before the file is removed or handed to FFmpeg.
    file->reset();
    if (!written) {
      platform::remove_file(*frame_path);
      return std::unexpected(std::string("Preview failed: cannot write the frame"));
    }
    cmd.args =
        ffargs::raw_frame_preview_args(keep.width, keep.height, frame.layout, *frame_path, path);
  } else if (const auto wanted = region::parse_preview_region(monitor)) {
    // The preview of a region is what its recording would hold, under the same rules.
    auto fitted = region::fit_region(*wanted, region::live_monitor_rects());
    if (!fitted) {
      log::warn("capture_preview: {}", fitted.error());
      return std::unexpected("Preview capture failed");
    }
    cmd.args = api == platform::CaptureApi::Gdigrab
                   ? ffargs::gdigrab_preview_args(*fitted, path)
                   : ffargs::x11grab_preview_args(*fitted, platform::display_name(), path);
  } else {
    const auto monitors = region::live_monitor_rects();
    cmd.args =
        api == platform::CaptureApi::Gdigrab
            ? ffargs::gdigrab_preview_args(monitor, monitors, path)
            : ffargs::x11grab_preview_args(monitor, monitors, platform::display_name(), path);
  }

  auto run = platform::run_to_completion(cmd, false, true);
  // Removed before the run's result is looked at, so the raw picture of the screen doesn't stay
  // behind on the failure returns below.
  if (frame_path) platform::remove_file(*frame_path);
  if (!run) return std::unexpected("Preview failed: " + run.error().message);
  if (run->exit_code != 0) {
    // A failed run may still have left a partial picture.
    platform::remove_file(path);
    return std::unexpected("Preview capture failed");
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected("Read preview: " + bytes.error());
  platform::remove_file(path);
  return "data:image/bmp;base64," + base64_encode(*bytes);
}

}  // namespace ekr
