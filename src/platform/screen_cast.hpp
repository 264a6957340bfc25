#pragma once
// A screen cast granted by the desktop (the ScreenCast portal on Wayland): one stream of
// frames of a monitor or a window the user allowed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ekr::platform {

// Byte order of one pixel in memory; the fourth byte is padding or alpha.
enum class PixelLayout { BGRx, BGRA, RGBx, RGBA };

struct ScreenCastRequest {
  bool window = false;        // a window instead of a monitor
  bool show_cursor = false;   // the pointer drawn into the frames
  std::string restore_token;  // from an earlier grant; "" asks the user
  uint32_t max_fps = 30;      // the desktop need not send more
  // How long the user may take to answer the desktop's chooser.
  std::chrono::milliseconds answer_limit{std::chrono::minutes(5)};
};

struct CastFrame {
  uint32_t width = 0, height = 0;
  PixelLayout layout = PixelLayout::BGRx;
  // The picture, width * 4 bytes a row, rows packed: the desktop's own buffer, lent until
  // the next frame is taken into this one or the cast ends, or else `pixels` (a copy).
  // Moving the frame keeps it valid; a copied frame would still show the original's.
  std::span<const uint8_t> view;
  std::vector<uint8_t> pixels;
  uint64_t serial = 0;  // grows by one with every frame the desktop sent
  // When the desktop showed this picture, on the wall clock: the presentation time it
  // stamped the buffer with, mapped from its clock; the moment the frame arrived where it
  // stamps none. The epoch when nobody told (a copy made elsewhere).
  std::chrono::system_clock::time_point shown{};
  // How long after it was shown the frame arrived (zero without a stamp).
  std::chrono::nanoseconds late{0};
};

// What the desktop tells of the monitor a stream shows, as far as it tells: its place in the
// compositor's logical coordinates (GNOME and KDE Plasma send it with the stream), and the
// output's name (the wlroots backend keeps it with the grant).
struct CastSource {
  std::optional<std::string> output_name;
  std::optional<std::pair<int32_t, int32_t>> position;
};

class ScreenCast {
 public:
  virtual ~ScreenCast() = default;
  // The token that lets the next request skip the chooser; "" when the desktop gave none.
  [[nodiscard]] virtual const std::string& restore_token() const = 0;
  // Waits at most `limit` for a frame newer than `after`; puts it into `into` (reusing its
  // storage, taking back what `into` showed before) and returns true, false when none came
  // in time. One frame is lent at a time.
  [[nodiscard]] virtual bool next_frame(CastFrame& into, uint64_t after,
                                        std::chrono::milliseconds limit) = 0;
  // Why the stream ended (the session closed, the desktop stopped it); nullopt while it runs.
  [[nodiscard]] virtual std::optional<std::string> ended() const = 0;
  // Which monitor the stream shows; nothing known by default.
  [[nodiscard]] virtual CastSource source() const { return {}; }
};

// Asks the desktop for a cast. The system's or the desktop's reason on failure, e.g. that
// the user declined ("odrzucone").
[[nodiscard]] std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(
    const ScreenCastRequest& request);

}  // namespace ekr::platform
