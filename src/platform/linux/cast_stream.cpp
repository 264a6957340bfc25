#include "platform/linux/cast_stream.hpp"

#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/frame_turn.hpp"

namespace ekr::platform::portal {
namespace {

// Plain memory formats of 4 bytes a pixel; no modifier, so the producer never picks
// GPU buffers we would have to import.
const spa_pod* enum_format(spa_pod_builder& b, uint32_t max_fps) {
  spa_pod_frame f[2];
  spa_pod_builder_push_object(&b, &f[0], SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &f[1], SPA_CHOICE_Enum, 0);
  for (uint32_t id : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                      SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA})
    spa_pod_builder_id(&b, id);
  spa_pod_builder_pop(&b, &f[1]);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &f[1], SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, 1920, 1080);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 16384, 16384);
  spa_pod_builder_pop(&b, &f[1]);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &f[1], SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 1000, 1);
  spa_pod_builder_pop(&b, &f[1]);
  // More frames than the recording takes would only cost the desktop copies.
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
  spa_pod_builder_push_choice(&b, &f[1], SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, max_fps, 1);
  spa_pod_builder_fraction(&b, 1, 1);
  spa_pod_builder_fraction(&b, max_fps, 1);
  spa_pod_builder_pop(&b, &f[1]);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f[0]));
}

}  // namespace

CastStream::~CastStream() {
  if (loop_) pw_thread_loop_lock(loop_);
  if (stream_) pw_stream_destroy(stream_);
  if (core_) pw_core_disconnect(core_);
  if (loop_) {
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
  // The caller's frame no longer shows a buffer once the cast is gone.
  for (auto& m : maps_) m->unmap();
}

std::expected<void, std::string> CastStream::start(UniqueFd fd, uint32_t node, uint32_t max_fps) {
  static std::once_flag init;
  std::call_once(init, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new("ekranolog-cast", nullptr);
  if (!loop_) return std::unexpected(std::string("PipeWire: nie można utworzyć pętli"));
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  if (!context_) return std::unexpected(std::string("PipeWire: nie można utworzyć kontekstu"));
  if (pw_thread_loop_start(loop_) < 0)
    return std::unexpected(std::string("PipeWire: nie można uruchomić pętli"));
  pw_thread_loop_lock(loop_);
  auto unlock = [this] { pw_thread_loop_unlock(loop_); };
  // PipeWire owns the fd from here on; it closes it on failure too.
  core_ = pw_context_connect_fd(context_, static_cast<int>(fd.release()), nullptr, 0);
  if (!core_) {
    unlock();
    return std::unexpected("PipeWire: nie można połączyć się z portalem: " +
                           std::string(std::strerror(errno)));
  }
  core_events_.version = PW_VERSION_CORE_EVENTS;
  core_events_.error = [](void* data, uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<CastStream*>(data)->end(std::string("PipeWire: ") +
                                        (message ? message : spa_strerror(res)));
  };
  pw_core_add_listener(core_, &core_hook_, &core_events_, this);

  stream_ = pw_stream_new(core_, "Ekranolog",
                          pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                            "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!stream_) {
    unlock();
    return std::unexpected(std::string("PipeWire: nie można utworzyć strumienia"));
  }
  stream_events_.version = PW_VERSION_STREAM_EVENTS;
  stream_events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                    const char* error) {
    static_cast<CastStream*>(data)->on_state(state, error);
  };
  stream_events_.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    static_cast<CastStream*>(data)->on_param(id, param);
  };
  stream_events_.process = [](void* data) { static_cast<CastStream*>(data)->on_process(); };
  stream_events_.add_buffer = [](void* data, pw_buffer* b) {
    static_cast<CastStream*>(data)->on_add_buffer(b);
  };
  stream_events_.remove_buffer = [](void* data, pw_buffer* b) {
    static_cast<CastStream*>(data)->on_remove_buffer(b);
  };
  pw_stream_add_listener(stream_, &stream_hook_, &stream_events_, this);

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {enum_format(b, max_fps)};
  const int r =
      pw_stream_connect(stream_, PW_DIRECTION_INPUT, node,
                        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT), params, 1);
  unlock();
  if (r < 0) return std::unexpected("PipeWire: " + std::string(spa_strerror(r)));
  return {};
}

bool CastStream::next_frame(CastFrame& into, uint64_t after, std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return latest_.serial > after || ended_; }) ||
        latest_.serial <= after)
      return false;
  }
  // Buffers go back to the stream under the loop's lock, taken before ours as the loop
  // thread takes them.
  pw_thread_loop_lock(loop_);
  Mapped* give_back = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (newest_) {
      // The desktop's own buffer is lent, not copied; the one lent before goes back.
      if (lent_ != newest_) give_back = lent_;
      lent_ = newest_;
      into.view = latest_.view;
    } else {
      // A copy changes hands instead; the next one overwrites whatever storage is left.
      give_back = lent_;
      lent_ = nullptr;
      std::swap(into.pixels, latest_.pixels);
      into.view = into.pixels;
    }
    into.shown = latest_.shown;
    into.late = latest_.late;
    into.width = latest_.width;
    into.height = latest_.height;
    into.layout = latest_.layout;
    into.serial = latest_.serial;
  }
  if (give_back) release(give_back);
  pw_thread_loop_unlock(loop_);
  return true;
}

std::optional<std::string> CastStream::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void CastStream::end(std::string why) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = std::move(why);
  }
  changed_.notify_all();
}

void CastStream::on_state(pw_stream_state state, const char* error) {
  if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
  if (state == PW_STREAM_STATE_ERROR)
    end(std::string("PipeWire: ") + (error ? error : "błąd strumienia"));
  else if (streamed_ && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_UNCONNECTED))
    end("strumień obrazu został zatrzymany przez pulpit");
}

void CastStream::on_param(uint32_t id, const spa_pod* param) {
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  width_ = info.size.width;
  height_ = info.size.height;
  switch (info.format) {
    case SPA_VIDEO_FORMAT_BGRA:
      layout_ = PixelLayout::BGRA;
      break;
    case SPA_VIDEO_FORMAT_RGBx:
      layout_ = PixelLayout::RGBx;
      break;
    case SPA_VIDEO_FORMAT_RGBA:
      layout_ = PixelLayout::RGBA;
      break;
    default:
      layout_ = PixelLayout::BGRx;
      break;
  }
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_pod_frame f;
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  // We hold up to two (the one FFmpeg reads, the newest); the desktop needs more to draw
  // into meanwhile. Any count the desktop offers still does, just with fewer frames.
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_frame range;
  spa_pod_builder_push_choice(&b, &range, SPA_CHOICE_Range, 0);
  spa_pod_builder_int(&b, 4);
  spa_pod_builder_int(&b, 1);
  spa_pod_builder_int(&b, 16);
  spa_pod_builder_pop(&b, &range);
  const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  // How the desktop turned a rotated or mirrored monitor into its buffer, with each buffer.
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, SPA_META_VideoTransform);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&b, sizeof(spa_meta_videotransform));
  const spa_pod* turn = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  // Each buffer's header: the desktop's presentation time of the picture, which places it
  // in the recording where it was on screen rather than where it arrived.
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, SPA_META_Header);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&b, sizeof(spa_meta_header));
  const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
  const spa_pod* params[] = {buffers, turn, meta};
  pw_stream_update_params(stream_, params, 3);
}

void CastStream::on_add_buffer(pw_buffer* b) {
  auto m = std::make_unique<Mapped>();
  m->buffer = b;
  spa_data& d = b->buffer->datas[0];
  if (d.type == SPA_DATA_MemFd && d.fd >= 0) {
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t start = d.mapoffset / page * page;
    m->length = d.maxsize + (d.mapoffset - start);
    m->base = ::mmap(nullptr, m->length, PROT_READ, MAP_SHARED, static_cast<int>(d.fd),
                     static_cast<off_t>(start));
    if (m->ours()) m->data = static_cast<uint8_t*>(m->base) + (d.mapoffset - start);
  } else if (d.type == SPA_DATA_MemPtr) {
    m->data = static_cast<uint8_t*>(d.data);
  }
  b->user_data = m.get();
  std::lock_guard lock(mutex_);
  maps_.push_back(std::move(m));
}

void CastStream::on_remove_buffer(pw_buffer* b) {
  auto* m = static_cast<Mapped*>(b->user_data);
  std::lock_guard lock(mutex_);
  m->buffer = nullptr;
  if (m == newest_) {
    // The newest picture stays as a copy.
    latest_.pixels.assign(latest_.view.begin(), latest_.view.end());
    latest_.view = latest_.pixels;
    newest_ = nullptr;
  }
  // Lent memory stays mapped until it comes back.
  if (m != lent_) forget(m);
}

void CastStream::release(Mapped* m) {
  std::lock_guard lock(mutex_);
  if (m->buffer && m != newest_)
    pw_stream_queue_buffer(stream_, m->buffer);
  else if (!m->buffer)
    forget(m);
}

void CastStream::forget(Mapped* m) {
  m->unmap();
  std::erase_if(maps_, [m](const auto& p) { return p.get() == m; });
}

void CastStream::on_process() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (!b) return;
  auto* m = static_cast<Mapped*>(b->user_data);
  const spa_data& d = b->buffer->datas[0];
  const uint32_t row = width_ * 4;
  const uint32_t stride =
      d.chunk && d.chunk->stride > 0 ? static_cast<uint32_t>(d.chunk->stride) : row;
  const uint64_t offset = d.chunk ? d.chunk->offset : 0;
  const bool whole = m && m->data && d.chunk && d.chunk->size > 0 && width_ > 0 && height_ > 0 &&
                     stride >= row && offset + uint64_t{stride} * (height_ - 1) + row <= d.maxsize;
  if (!whole) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  const auto arrived = std::chrono::steady_clock::now();
  const auto arrived_wall = std::chrono::system_clock::now();
  // The desktops stamp a buffer with the picture's presentation time in nanoseconds of the
  // monotonic clock, which steady_clock reads here. A stamp ahead of now or more than a
  // second old is of some other clock: the arrival stands in for it.
  std::chrono::nanoseconds late{0};
  if (const auto* h = static_cast<const spa_meta_header*>(
          spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)));
      h && h->pts > 0) {
    const auto behind = arrived.time_since_epoch() - std::chrono::nanoseconds(h->pts);
    if (behind >= std::chrono::nanoseconds::zero() && behind <= std::chrono::seconds(1))
      late = behind;
  }
  const uint8_t* src = m->data + offset;
  FrameTurn turn = FrameTurn::none;
  if (const auto* t = static_cast<const spa_meta_videotransform*>(spa_buffer_find_meta_data(
          b->buffer, SPA_META_VideoTransform, sizeof(spa_meta_videotransform))))
    turn = frame_turn_of(t->transform).value_or(FrameTurn::none);
  const auto [upright_w, upright_h] = upright_size(turn, width_, height_);
  pw_buffer* back = nullptr;  // a buffer superseded before anyone took it
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    if (newest_ && newest_ != lent_) back = newest_->buffer;
    kept = stride == row && m->ours() && turn == FrameTurn::none;
    if (turn != FrameTurn::none) {
      // A turned or mirrored monitor: the picture is copied upright, as the user sees it.
      newest_ = nullptr;
      latest_.pixels.resize(std::size_t{row} * height_);
      copy_upright(src, width_, height_, stride, turn, latest_.pixels.data());
      latest_.view = latest_.pixels;
    } else if (kept) {
      // Rows packed in memory of our own mapping: lent as it is, until a newer one is taken.
      newest_ = m;
      latest_.view = std::span<const uint8_t>(src, std::size_t{row} * height_);
    } else {
      newest_ = nullptr;
      latest_.pixels.resize(std::size_t{row} * height_);
      for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(latest_.pixels.data() + std::size_t{y} * row, src + std::size_t{y} * stride,
                    row);
      latest_.view = latest_.pixels;
    }
    latest_.width = upright_w;
    latest_.height = upright_h;
    latest_.layout = layout_;
    latest_.shown =
        arrived_wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
    latest_.late = late;
    ++latest_.serial;
  }
  changed_.notify_all();
  if (back) pw_stream_queue_buffer(stream_, back);
  if (!kept) pw_stream_queue_buffer(stream_, b);
}

}  // namespace ekr::platform::portal
