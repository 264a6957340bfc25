#pragma once
// The PipeWire side of a screen cast: a stream on the portal's remote, its own loop thread.
// It takes shared-memory buffers only (no GPU needed) and keeps the newest one back from the
// desktop, lent to the caller without a copy (a 1080p frame copied 30 times a second costs
// several % of a core).
#include <pipewire/pipewire.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/screen_cast.hpp"

namespace ekr::platform::portal {

class CastStream {
 public:
  CastStream() = default;
  CastStream(const CastStream&) = delete;
  CastStream& operator=(const CastStream&) = delete;
  ~CastStream();

  std::expected<void, std::string> start(UniqueFd fd, uint32_t node, uint32_t max_fps);
  bool next_frame(CastFrame& into, uint64_t after, std::chrono::milliseconds limit);
  std::optional<std::string> ended() const;

 private:
  // Our own mapping of a buffer's memory: it outlives the stream's buffer while our frame
  // shows it, so a buffer the stream drops (a new format, the end) never vanishes under it.
  struct Mapped {
    pw_buffer* buffer = nullptr;  // null once the stream dropped it
    uint8_t* data = nullptr;      // the buffer's first byte (the memory's own when not ours)
    void* base = MAP_FAILED;
    std::size_t length = 0;
    bool ours() const { return base != MAP_FAILED; }
    void unmap() {
      if (ours()) ::munmap(base, length);
      base = MAP_FAILED;
      data = nullptr;
    }
  };

  void end(std::string why);
  void on_state(pw_stream_state state, const char* error);
  void on_param(uint32_t id, const spa_pod* param);
  void on_add_buffer(pw_buffer* b);
  void on_remove_buffer(pw_buffer* b);
  // Called with the loop's lock held.
  void release(Mapped* m);
  // Called with our lock held.
  void forget(Mapped* m);
  void on_process();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook core_hook_{}, stream_hook_{};
  pw_core_events core_events_{};
  pw_stream_events stream_events_{};
  // Only the loop thread touches these.
  uint32_t width_ = 0, height_ = 0;
  PixelLayout layout_ = PixelLayout::BGRx;
  bool streamed_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  CastFrame latest_;
  std::vector<std::unique_ptr<Mapped>> maps_;
  Mapped* newest_ = nullptr;  // the buffer latest_ shows, held back from the desktop
  Mapped* lent_ = nullptr;    // the buffer the caller's frame shows
  std::optional<std::string> ended_;
};

}  // namespace ekr::platform::portal
