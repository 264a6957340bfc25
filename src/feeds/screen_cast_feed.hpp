#pragma once
// The picture of a recording on Wayland: a screen cast the desktop granted, written into a
// FIFO for FFmpeg to read, each picture as it arrives with the time it was on screen, the
// last one again while the screen stands still. One feed serves the
// whole recording: a pause ends the current FFmpeg's input and drops the desktop's frames,
// a resume hands the next FFmpeg a fresh FIFO, so the desktop is asked once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feeds/pipe_maker.hpp"
#include "platform/pipe.hpp"
#include "platform/screen_cast.hpp"

namespace ekr {

// A part of each frame, in the frame's pixels.
struct CastCrop {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

// What the reader of the feed's pipe gets: raw pictures of this size and layout, each stamped
// (IVF), for a recording at this rate.
struct CastPicture {
  uint32_t fps = 0, width = 0, height = 0;
  platform::PixelLayout layout{};
  std::string pipe_name;  // the current part's
};

class ScreenCastFeed {
 public:
  // With `crop` (inside the frames) only that part of each frame goes to FFmpeg: the rows
  // of a region cost a fraction of a whole monitor's in the pipe and in FFmpeg. Each resume
  // writes into a new pipe from `next_pipe`.
  ScreenCastFeed(std::unique_ptr<platform::ScreenCast> cast,
                 std::unique_ptr<platform::PipeServer> fifo, platform::CastFrame first,
                 uint32_t fps, PipeMaker next_pipe, std::optional<CastCrop> crop = std::nullopt);
  ScreenCastFeed(const ScreenCastFeed&) = delete;
  ScreenCastFeed& operator=(const ScreenCastFeed&) = delete;
  // Stops the writer (FFmpeg sees the end of its video input), then the cast.
  ~ScreenCastFeed();

  // What FFmpeg reads for these frames: the FIFO of the current part.
  [[nodiscard]] CastPicture picture() const;
  // Ends the current part's video input and, until resume(), takes the desktop's frames
  // only to drop them; the cast stays granted and streaming. Returns once the writer has
  // let go of the FIFO.
  void pause();
  // The next part: a new FIFO, fed from the desktop's newest frame on. Fails when the
  // cast has ended meanwhile (the user's text) or no FIFO can be made.
  [[nodiscard]] std::expected<void, std::string> resume();
  // The user's text when the desktop ended the cast; nullopt while it runs.
  [[nodiscard]] std::optional<std::string> ended() const;
  // Frames written to FFmpeg, and frames the desktop sent (written, or superseded by a newer
  // one before FFmpeg could take them).
  [[nodiscard]] uint64_t frames_written() const { return written_.load(); }
  [[nodiscard]] uint64_t frames_received() const { return received_.load(); }
  // Frames the desktop sent while paused, dropped.
  [[nodiscard]] uint64_t frames_dropped() const { return dropped_.load(); }

 private:
  enum class Served { cut, ended };
  void run();
  // Writes frames to the FIFO's readers (one after the other: each encoder tried opens it
  // afresh) until a pause or the end cuts it, or the picture ends.
  Served serve(platform::PipeServer& fifo);

  std::unique_ptr<platform::ScreenCast> cast_;
  platform::CastFrame frame_;  // the writer's
  const uint32_t fps_, width_, height_;
  const platform::PixelLayout layout_;
  // Guards the FIFO's ownership and the pause; the writer uses the FIFO outside it while
  // not paused, which only resume() (while the writer is idle) changes.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unique_ptr<platform::PipeServer> fifo_;
  bool paused_ = false;
  bool idle_ = false;  // the writer is dropping frames, off the FIFO
  bool done_ = false;  // the writer has returned (the picture ended, or the feed stops)
  // Aborts what the writer waits on in the FIFO: set by pause() and the destructor.
  std::atomic<bool> cut_{false};
  // Only this part of each frame goes to FFmpeg (a region), copied into picked_.
  const std::optional<CastCrop> crop_;
  const PipeMaker next_pipe_;
  std::vector<uint8_t> picked_;  // the crop of the frame FFmpeg is reading
  std::atomic<bool> stop_{false}, resized_{false};
  std::atomic<uint64_t> written_{0}, received_{0}, dropped_{0};
  // Frames that repeat the last picture (a still screen), and the desktop's delay in
  // delivering the pictures written, summed (for the log's average).
  std::atomic<uint64_t> repeated_{0};
  std::chrono::nanoseconds late_sum_{0};
  uint64_t late_count_ = 0;
  // The desktop's longest delay in delivering a frame after showing it, the writer's: known
  // from the grant's first frame on and kept across parts, so the repeats of a still screen
  // wait for a picture still on its way from the start (a delay learnt only from the first
  // change would come after repeats already stamped past that change).
  std::chrono::nanoseconds slowest_{0};
  std::thread writer_;
};

// The frames' framing in the FIFO (IVF): the stream's header with the picture's size and
// layout, and each frame's header with its size and its stamp on the wall clock.
std::vector<uint8_t> ivf_file_header(uint32_t width, uint32_t height, platform::PixelLayout layout);
std::vector<uint8_t> ivf_frame_header(std::size_t size,
                                      std::chrono::system_clock::time_point stamp);

// Drops the grant kept under `token_key`: the next cast asks the user again.
void forget_screen_cast_grant(const std::string& token_key);
// Keeps a grant made elsewhere (the region's drawing) under `token_key`, for the next cast.
void keep_screen_cast_grant(const std::string& token_key, const std::string& restore_token);

// A cast the desktop granted and the first frame it sent.
struct GrantedCast {
  std::unique_ptr<platform::ScreenCast> cast;
  platform::CastFrame first;
};

// Asks the desktop for the picture with the grant kept under `token_key` (so the user
// chooses once; a grant the desktop no longer takes is dropped and the user asked), keeps
// the new grant and waits for the first frame. The error is the desktop's or system's reason.
[[nodiscard]] std::expected<GrantedCast, std::string> open_granted_cast(
    platform::ScreenCastRequest req, const std::string& token_key);

// What part of a granted picture a recording keeps: nullopt for all of it, or the user's
// text why the grant does not serve.
using CastCut =
    std::function<std::expected<std::optional<CastCrop>, std::string>(const GrantedCast&)>;

// open_granted_cast for a recording, then writes its frames (what `cut` keeps of them) at
// `req.max_fps` into pipes from `make_pipe`. The error is the full text for the user.
[[nodiscard]] std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast_feed(
    const platform::ScreenCastRequest& req, const std::string& token_key,
    const PipeMaker& make_pipe, const CastCut& cut = {});

}  // namespace ekr
