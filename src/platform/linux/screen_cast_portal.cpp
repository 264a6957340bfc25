// A screen cast on Wayland: the ScreenCast portal grants it over D-Bus (GDBus), PipeWire
// carries its frames. Our consumer takes shared-memory buffers only (no GPU needed) and keeps
// the newest one back from the desktop, lent to the core without a copy (a 1080p frame
// copied 30 times a second costs several % of a core); the core decides when frames go to
// FFmpeg.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/screen_cast.hpp"

namespace ekr::platform {
namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr uint32_t kMonitor = 1, kWindow = 2;
constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
constexpr uint32_t kPersistUntilRevoked = 2;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string error_text(GError*& err) {
  std::string text = err ? err->message : "nieznany błąd";
  g_clear_error(&err);
  return text;
}

// One portal session over a private bus connection: the portal ends the session when the
// connection that made it goes away, so the connection lives as long as the cast.
class PortalSession {
 public:
  PortalSession() = default;
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  ~PortalSession() {
    if (conn_ && !handle_.empty()) {
      GError* err = nullptr;
      GVariant* r = g_dbus_connection_call_sync(
          conn_.get(), kBus, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
          nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
      if (r) g_variant_unref(r);
      g_clear_error(&err);
    }
    conn_.reset();
    if (ctx_) g_main_context_unref(ctx_);
  }

  std::expected<void, std::string> connect() {
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return std::unexpected("brak magistrali sesji D-Bus: " + error_text(err));
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_.reset(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err));
    g_free(address);
    if (!conn_) return std::unexpected("nie można połączyć się z D-Bus: " + error_text(err));
    // The exit-on-close default would end the whole program with the bus.
    g_dbus_connection_set_exit_on_close(conn_.get(), FALSE);
    ctx_ = g_main_context_new();
    std::string sender = g_dbus_connection_get_unique_name(conn_.get()) + 1;
    std::replace(sender.begin(), sender.end(), '.', '_');
    sender_ = sender;
    return {};
  }

  // A property of the ScreenCast interface; 0 when the portal does not tell.
  uint32_t property(const char* name) {
    GError* err = nullptr;
    Variant r(g_dbus_connection_call_sync(
        conn_.get(), kBus, kObject, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &err));
    if (!r) {
      g_clear_error(&err);
      return 0;
    }
    Variant inner;
    {
      GVariant* v = nullptr;
      g_variant_get(r.get(), "(v)", &v);
      inner.reset(v);
    }
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)
               ? g_variant_get_uint32(inner.get())
               : 0;
  }

  // The output a wlroots grant names ("HEADLESS-2"): xdg-desktop-portal keeps each grant's
  // backend data in the permission store under its restore token, and xdg-desktop-portal-wlr
  // puts the output's name there. nullopt for any other desktop or shape.
  std::optional<std::string> granted_output(const std::string& restore_token) {
    GError* err = nullptr;
    Variant r(g_dbus_connection_call_sync(
        conn_.get(), "org.freedesktop.impl.portal.PermissionStore",
        "/org/freedesktop/impl/portal/PermissionStore",
        "org.freedesktop.impl.portal.PermissionStore", "Lookup",
        g_variant_new("(ss)", "screencast", restore_token.c_str()), G_VARIANT_TYPE("(a{sas}v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err));
    if (!r) {
      g_clear_error(&err);
      return std::nullopt;
    }
    Variant data(g_variant_get_child_value(r.get(), 1));
    Variant stored(g_variant_get_variant(data.get()));
    if (!g_variant_is_of_type(stored.get(), G_VARIANT_TYPE("(suv)"))) return std::nullopt;
    const gchar* vendor = nullptr;
    guint32 version = 0;
    GVariant* inner = nullptr;
    g_variant_get(stored.get(), "(&suv)", &vendor, &version, &inner);
    Variant backend(inner);
    if (std::string_view(vendor) != "wlroots" ||
        !g_variant_is_of_type(backend.get(), G_VARIANT_TYPE_VARDICT))
      return std::nullopt;
    const gchar* name = nullptr;
    if (!g_variant_lookup(backend.get(), "output_name", "&s", &name) || !name || !*name)
      return std::nullopt;
    return std::string(name);
  }

  // Calls METHOD whose answer comes later as a Request's Response signal. `args` gets the
  // options dictionary with our handle_token already in it and returns the call's arguments.
  std::expected<Variant, std::string> request(
      const char* method, const std::function<GVariant*(GVariantBuilder*)>& args,
      std::chrono::milliseconds limit) {
    const std::string token = "ekranolog" + std::to_string(++counter_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    struct Answer {
      bool done = false;
      uint32_t code = 2;
      Variant results;
    } answer;
    g_main_context_push_thread_default(ctx_);
    const guint sub = g_dbus_connection_signal_subscribe(
        conn_.get(), kBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* a = static_cast<Answer*>(data);
          GVariant* results = nullptr;
          g_variant_get(params, "(u@a{sv})", &a->code, &results);
          a->results.reset(results);
          a->done = true;
        },
        &answer, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    GError* err = nullptr;
    Variant reply(g_dbus_connection_call_sync(conn_.get(), kBus, kObject, kScreenCast, method,
                                              args(&options), G_VARIANT_TYPE("(o)"),
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err));
    bool timed_out = false;
    if (reply) {
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, ctx_);
      while (!answer.done && !timed_out) g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(conn_.get(), sub);
    g_main_context_pop_thread_default(ctx_);
    if (!reply) return std::unexpected(std::string(method) + ": " + error_text(err));
    if (!answer.done) return std::unexpected(std::string(method) + ": brak odpowiedzi portalu");
    if (answer.code == 1) return std::unexpected(std::string("odrzucone przez użytkownika"));
    if (answer.code != 0)
      return std::unexpected(std::string(method) + ": portal odmówił (kod " +
                             std::to_string(answer.code) + ")");
    return std::move(answer.results);
  }

  std::expected<void, std::string> create() {
    auto r = request(
        "CreateSession",
        [&](GVariantBuilder* o) {
          const std::string t = "ekranolog_session" + std::to_string(getpid());
          g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string(t.c_str()));
          return g_variant_new("(a{sv})", o);
        },
        std::chrono::seconds(30));
    if (!r) return std::unexpected(r.error());
    const gchar* h = nullptr;
    if (!g_variant_lookup(r->get(), "session_handle", "&s", &h))
      return std::unexpected(std::string("CreateSession: brak sesji w odpowiedzi"));
    handle_ = h;
    return {};
  }

  const std::string& handle() const { return handle_; }

  std::expected<UniqueFd, std::string> open_pipewire_remote() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GError* err = nullptr;
    GUnixFDList* fds = nullptr;
    Variant r(g_dbus_connection_call_with_unix_fd_list_sync(
        conn_.get(), kBus, kObject, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", handle_.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &fds, nullptr, &err));
    std::unique_ptr<GUnixFDList, GObjectUnref> owned(fds);
    if (!r) return std::unexpected("OpenPipeWireRemote: " + error_text(err));
    gint32 index = -1;
    g_variant_get(r.get(), "(h)", &index);
    const int fd = owned ? g_unix_fd_list_get(owned.get(), index, &err) : -1;
    if (fd < 0) return std::unexpected("OpenPipeWireRemote: " + error_text(err));
    return UniqueFd(fd);
  }

 private:
  std::unique_ptr<GDBusConnection, GObjectUnref> conn_;
  GMainContext* ctx_ = nullptr;
  std::string sender_;
  std::string handle_;
  uint64_t counter_ = 0;
};

// The PipeWire side: a stream on the portal's remote, its own loop thread.
class CastStream {
 public:
  CastStream() = default;
  CastStream(const CastStream&) = delete;
  CastStream& operator=(const CastStream&) = delete;
  ~CastStream() {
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

  std::expected<void, std::string> start(UniqueFd fd, uint32_t node, uint32_t max_fps) {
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

  bool next_frame(CastFrame& into, uint64_t after, std::chrono::milliseconds limit) {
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
      into.width = latest_.width;
      into.height = latest_.height;
      into.layout = latest_.layout;
      into.serial = latest_.serial;
    }
    if (give_back) release(give_back);
    pw_thread_loop_unlock(loop_);
    return true;
  }

  std::optional<std::string> ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  // Plain memory formats of 4 bytes a pixel; no modifier, so the producer never picks
  // GPU buffers we would have to import.
  static const spa_pod* enum_format(spa_pod_builder& b, uint32_t max_fps) {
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

  void end(std::string why) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) ended_ = std::move(why);
    }
    changed_.notify_all();
  }

  void on_state(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_STREAMING) streamed_ = true;
    if (state == PW_STREAM_STATE_ERROR)
      end(std::string("PipeWire: ") + (error ? error : "błąd strumienia"));
    else if (streamed_ && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_UNCONNECTED))
      end("strumień obrazu został zatrzymany przez pulpit");
  }

  void on_param(uint32_t id, const spa_pod* param) {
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
    uint8_t buffer[256];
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
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
    pw_stream_update_params(stream_, params, 1);
  }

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

  void on_add_buffer(pw_buffer* b) {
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

  void on_remove_buffer(pw_buffer* b) {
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

  // Called with the loop's lock held.
  void release(Mapped* m) {
    std::lock_guard lock(mutex_);
    if (m->buffer && m != newest_)
      pw_stream_queue_buffer(stream_, m->buffer);
    else if (!m->buffer)
      forget(m);
  }

  // Called with our lock held.
  void forget(Mapped* m) {
    m->unmap();
    std::erase_if(maps_, [m](const auto& p) { return p.get() == m; });
  }

  void on_process() {
    pw_buffer* b = pw_stream_dequeue_buffer(stream_);
    if (!b) return;
    auto* m = static_cast<Mapped*>(b->user_data);
    const spa_data& d = b->buffer->datas[0];
    const uint32_t row = width_ * 4;
    const uint32_t stride =
        d.chunk && d.chunk->stride > 0 ? static_cast<uint32_t>(d.chunk->stride) : row;
    const uint64_t offset = d.chunk ? d.chunk->offset : 0;
    const bool whole = m && m->data && d.chunk && d.chunk->size > 0 && width_ > 0 && height_ > 0 &&
                       stride >= row &&
                       offset + uint64_t{stride} * (height_ - 1) + row <= d.maxsize;
    if (!whole) {
      pw_stream_queue_buffer(stream_, b);
      return;
    }
    const uint8_t* src = m->data + offset;
    pw_buffer* back = nullptr;  // a buffer superseded before anyone took it
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      if (newest_ && newest_ != lent_) back = newest_->buffer;
      kept = stride == row && m->ours();
      if (kept) {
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
      latest_.width = width_;
      latest_.height = height_;
      latest_.layout = layout_;
      ++latest_.serial;
    }
    changed_.notify_all();
    if (back) pw_stream_queue_buffer(stream_, back);
    if (!kept) pw_stream_queue_buffer(stream_, b);
  }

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

class PortalCast final : public ScreenCast {
 public:
  const std::string& restore_token() const override { return token_; }
  bool next_frame(CastFrame& into, uint64_t after, std::chrono::milliseconds limit) override {
    return stream_.next_frame(into, after, limit);
  }
  std::optional<std::string> ended() const override { return stream_.ended(); }
  CastSource source() const override { return source_; }

  std::expected<void, std::string> open(const ScreenCastRequest& req) {
    if (auto c = session_.connect(); !c) return c;
    const uint32_t version = session_.property("version");
    const uint32_t types = session_.property("AvailableSourceTypes");
    const uint32_t cursors = session_.property("AvailableCursorModes");
    if (version == 0)
      return std::unexpected(std::string("brak portalu ScreenCast na tym pulpicie"));
    if (req.window && !(types & kWindow))
      return std::unexpected(std::string("ten pulpit nie udostępnia nagrywania pojedynczego okna"));
    if (auto c = session_.create(); !c) return c;

    auto selected = session_.request(
        "SelectSources",
        [&](GVariantBuilder* o) {
          g_variant_builder_add(o, "{sv}", "types",
                                g_variant_new_uint32(req.window ? kWindow : kMonitor));
          g_variant_builder_add(o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
          const uint32_t cursor = req.show_cursor ? kCursorEmbedded : kCursorHidden;
          if (cursors & cursor)
            g_variant_builder_add(o, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
          if (version >= 4) {
            g_variant_builder_add(o, "{sv}", "persist_mode",
                                  g_variant_new_uint32(kPersistUntilRevoked));
            if (!req.restore_token.empty())
              g_variant_builder_add(o, "{sv}", "restore_token",
                                    g_variant_new_string(req.restore_token.c_str()));
          }
          return g_variant_new("(oa{sv})", session_.handle().c_str(), o);
        },
        std::chrono::seconds(30));
    if (!selected) return std::unexpected(selected.error());

    auto started = session_.request(
        "Start",
        [&](GVariantBuilder* o) {
          return g_variant_new("(osa{sv})", session_.handle().c_str(), "", o);
        },
        req.answer_limit);
    if (!started) return std::unexpected(started.error());
    uint32_t node = 0;
    bool found = false;
    if (Variant streams{
            g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"))};
        streams && g_variant_n_children(streams.get()) > 0) {
      Variant first(g_variant_get_child_value(streams.get(), 0));
      Variant props;
      GVariant* p = nullptr;
      g_variant_get(first.get(), "(u@a{sv})", &node, &p);
      props.reset(p);
      found = true;
      int32_t a = 0, b = 0;
      if (g_variant_lookup(props.get(), "position", "(ii)", &a, &b)) source_.position = {a, b};
    }
    if (!found) return std::unexpected(std::string("portal nie udostępnił żadnego obrazu"));
    if (const gchar* t = nullptr; g_variant_lookup(started->get(), "restore_token", "&s", &t))
      token_ = t;
    if (!token_.empty()) source_.output_name = session_.granted_output(token_);

    auto fd = session_.open_pipewire_remote();
    if (!fd) return std::unexpected(fd.error());
    return stream_.start(std::move(*fd), node, req.max_fps);
  }

 private:
  // Declared first, destroyed last: the stream stops before the session closes.
  PortalSession session_;
  CastStream stream_;
  std::string token_;
  CastSource source_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(
    const ScreenCastRequest& request) {
  auto cast = std::make_unique<PortalCast>();
  if (auto r = cast->open(request); !r) return std::unexpected(r.error());
  return cast;
}

}  // namespace ekr::platform
