// Audio devices and streams on Linux through PulseAudio (or PipeWire's PulseAudio server).
// Every object runs its own non-threaded main loop on the thread that uses it, and every
// wait on the server has a time limit, so a missing or restarting server ends in an error
// instead of a hang.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/audio.hpp"

namespace ekr::platform {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kServerTimeout = 3s;
// The detail of an open given up because the recording is being stopped.
constexpr const char* kStopped = "przerwano: nagrywanie jest zatrzymywane";

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamFree {
  void operator()(pa_stream* s) const {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
// A pending operation whose owner gives up must not call back into freed state later.
struct OperationFree {
  void operator()(pa_operation* o) const {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};
using MainloopPtr = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamFree>;
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

// One client connection with its own main loop. Members are released in reverse order:
// the context before the loop it runs on.
class Connection {
 public:
  // Every wait of the connection gives up within 50 ms once `stop` is set (when given).
  static std::expected<std::unique_ptr<Connection>, std::string> open(
      const std::atomic<bool>* stop = nullptr) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->stop_ = stop;
    c->loop_.reset(pa_mainloop_new());
    if (!c->loop_) return std::unexpected(std::string("pa_mainloop_new failed"));
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Ekranolog");
    c->ctx_.reset(
        pa_context_new_with_proplist(pa_mainloop_get_api(c->loop_.get()), "Ekranolog", props));
    pa_proplist_free(props);
    if (!c->ctx_) return std::unexpected(std::string("pa_context_new failed"));
    // Never start a server of our own: no server means no system audio.
    if (pa_context_connect(c->ctx_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected("serwer dźwięku niedostępny: " + c->error());
    const bool settled = c->run_until([&] {
      const auto s = pa_context_get_state(c->ctx_.get());
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled)
      return std::unexpected(std::string(c->stopped() ? kStopped : kServerNotAnswering));
    if (pa_context_get_state(c->ctx_.get()) != PA_CONTEXT_READY)
      return std::unexpected("serwer dźwięku niedostępny: " + c->error());
    return c;
  }

  pa_context* ctx() const { return ctx_.get(); }
  bool stopped() const { return stop_ && stop_->load(); }
  bool ready() const { return pa_context_get_state(ctx_.get()) == PA_CONTEXT_READY; }
  std::string error() const { return pa_strerror(pa_context_errno(ctx_.get())); }

  // Runs the loop until pred() holds, the connection breaks, a stop is asked for or the time
  // is up. A server that accepts and then never answers is only noticed by the time limit,
  // so the stop is checked between waits of at most 50 ms.
  template <class Pred>
  bool run_until(Pred pred, Clock::duration limit = kServerTimeout) {
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
      if (stopped()) return false;
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      const auto wait = std::min<Clock::duration>(left, 50ms);
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(usec)) < 0) return false;
      if (pa_mainloop_poll(loop_.get()) < 0) return false;
      if (pa_mainloop_dispatch(loop_.get()) < 0) return false;
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()))) return pred();
    }
    return true;
  }

  // Handles whatever has arrived, without waiting.
  void pump() {
    for (int i = 0; i < 32; ++i) {
      if (pa_mainloop_iterate(loop_.get(), 0, nullptr) <= 0) break;
    }
  }

  bool wait(pa_operation* raw) {
    if (!raw) return false;
    OperationPtr op(raw);
    return run_until([&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING; }) &&
           pa_operation_get_state(op.get()) == PA_OPERATION_DONE;
  }

 private:
  Connection() = default;
  const std::atomic<bool>* stop_ = nullptr;
  MainloopPtr loop_;
  ContextPtr ctx_;
};

// Raw sample layouts that FFmpeg is told about are little-endian; other layouts are asked
// of the server in the nearest of those, and it converts.
struct Layout {
  pa_sample_format_t format;
  uint16_t bits;
  bool is_float;
};
Layout layout_for(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return {PA_SAMPLE_FLOAT32LE, 32, true};
    case PA_SAMPLE_U8:
      return {PA_SAMPLE_U8, 8, false};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return {PA_SAMPLE_S24LE, 24, false};
    // 24 bits in the low end of 32 would read 256 times too quiet as s32le: ask for s32.
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return {PA_SAMPLE_S32LE, 32, false};
    default:
      return {PA_SAMPLE_S16LE, 16, false};
  }
}

struct SinkFacts {
  std::string name;
  std::string monitor;
  pa_sample_spec spec{};  // already in the layout we read and write
  pa_channel_map map{};
};

struct SinkLookup {
  bool found = false;
  SinkFacts facts;
};

// A sink's or a source's facts; `recorded` is what a capture of it records.
template <typename Info>
void fill_facts(void* user, const Info* i, int eol, const char* recorded) {
  auto* out = static_cast<SinkLookup*>(user);
  if (eol != 0 || !i) return;
  out->found = true;
  out->facts.name = i->name ? i->name : "";
  out->facts.monitor = recorded ? recorded : "";
  out->facts.spec = i->sample_spec;
  out->facts.spec.format = layout_for(i->sample_spec.format).format;
  out->facts.map = i->channel_map;
}
void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* user) {
  fill_facts(user, i, eol, i ? i->monitor_source_name : nullptr);
}
// A microphone is recorded directly.
void on_source_info(pa_context*, const pa_source_info* i, int eol, void* user) {
  fill_facts(user, i, eol, i ? i->name : nullptr);
}

// What a lookup by name found, or why it found nothing.
std::expected<SinkFacts, std::string> looked_up(Connection& c, bool done, const SinkLookup& lookup,
                                                std::string not_found) {
  if (lookup.found) return lookup.facts;
  if (!done && c.stopped()) return std::unexpected(std::string(kStopped));
  if (!done && !c.ready()) return std::unexpected("serwer dźwięku niedostępny: " + c.error());
  return std::unexpected(std::move(not_found));
}

void on_server_info(pa_context*, const pa_server_info* i, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (i && i->default_sink_name) *out = i->default_sink_name;
}

// The sink the user chose ("" = the server's default), or the reason it is not there.
std::expected<SinkFacts, std::string> find_sink(Connection& c, const std::string& device_id) {
  std::string name = device_id;
  if (name.empty()) {
    if (!c.wait(pa_context_get_server_info(c.ctx(), on_server_info, &name))) {
      if (c.stopped()) return std::unexpected(std::string(kStopped));
      return std::unexpected(std::string(kServerNotAnswering) + ": " + c.error());
    }
    if (name.empty()) return std::unexpected(std::string("brak domyślnego urządzenia odtwarzania"));
  }
  SinkLookup lookup;
  const bool done =
      c.wait(pa_context_get_sink_info_by_name(c.ctx(), name.c_str(), on_sink_info, &lookup));
  return looked_up(c, done, lookup, "nie znaleziono urządzenia odtwarzania: " + name);
}

// A microphone by its PulseAudio name, described as a sink whose recordable side is itself.
std::expected<SinkFacts, std::string> find_source(Connection& c, const std::string& source) {
  SinkLookup lookup;
  const bool done =
      c.wait(pa_context_get_source_info_by_name(c.ctx(), source.c_str(), on_source_info, &lookup));
  return looked_up(c, done, lookup, "nie znaleziono mikrofonu: " + source);
}

MixFormat mix_format_of(const SinkFacts& f) {
  MixFormat m;
  m.sample_rate = f.spec.rate;
  m.channels = f.spec.channels;
  const Layout l = layout_for(f.spec.format);
  m.bits_per_sample = l.bits;
  m.is_float = l.is_float;
  return m;
}

// Waits until a freshly connected stream is running.
bool wait_stream_ready(Connection& c, pa_stream* s) {
  return c.run_until([&] {
    const auto st = pa_stream_get_state(s);
    return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
  }) && pa_stream_get_state(s) == PA_STREAM_READY;
}

class PulseLoopback final : public LoopbackStream {
 public:
  PulseLoopback(std::unique_ptr<Connection> c, StreamPtr s, const pa_sample_spec& spec)
      : conn_(std::move(c)), stream_(std::move(s)), frame_size_(pa_frame_size(&spec)) {}

  uint32_t frame_size() const override { return static_cast<uint32_t>(frame_size_); }

  // Messages from the server are handled in wait_for_data(), which the capture loop calls
  // whenever no packet waits; here the fragments already received are handed out, without a
  // system call of its own, which is what the capture's CPU use is made of.
  std::expected<std::optional<Packet>, std::string> next_packet() override {
    if (!conn_->ready() || pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
      return std::unexpected("połączenie z serwerem dźwięku przerwane: " + conn_->error());
    holding_ = Holding::None;
    // Bytes left over from a fragment that did not end on a frame boundary go first.
    if (carry_.size() >= frame_size_) return carried_packet();

    const void* data = nullptr;
    size_t nbytes = 0;
    if (pa_stream_peek(stream_.get(), &data, &nbytes) < 0)
      return std::unexpected("pa_stream_peek: " + conn_->error());
    if (nbytes == 0) return std::optional<Packet>{};
    if (!data) {
      // A hole in the recording: the server has nothing for that stretch.
      holding_ = Holding::Peeked;
      return Packet{static_cast<uint32_t>(nbytes / frame_size_), true, nullptr};
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (carry_.empty() && nbytes % frame_size_ == 0) {
      holding_ = Holding::Peeked;
      return Packet{static_cast<uint32_t>(nbytes / frame_size_), false, bytes};
    }
    carry_.insert(carry_.end(), bytes, bytes + nbytes);
    pa_stream_drop(stream_.get());
    if (carry_.size() >= frame_size_) return carried_packet();
    return std::optional<Packet>{};
  }

  void release(uint32_t frames) override {
    if (holding_ == Holding::Peeked) {
      pa_stream_drop(stream_.get());
    } else if (holding_ == Holding::Carry) {
      const std::size_t n = std::min(carry_.size(), std::size_t{frames} * frame_size_);
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    holding_ = Holding::None;
  }

  void stop() override {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) pa_stream_disconnect(stream_.get());
    conn_->pump();
  }

  // Sleeps on the server's socket: the thread wakes once per fragment instead of polling.
  void wait_for_data(std::chrono::milliseconds due) override {
    conn_->run_until(
        [&] {
          if (carry_.size() >= frame_size_) return true;
          if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return true;
          // (size_t)-1 is an error, which next_packet() then reports.
          return pa_stream_readable_size(stream_.get()) > 0;
        },
        due);
  }

 private:
  enum class Holding { None, Peeked, Carry };

  std::optional<Packet> carried_packet() {
    holding_ = Holding::Carry;
    return Packet{static_cast<uint32_t>(carry_.size() / frame_size_), false, carry_.data()};
  }

  std::unique_ptr<Connection> conn_;
  StreamPtr stream_;
  std::size_t frame_size_;
  std::vector<uint8_t> carry_;
  Holding holding_ = Holding::None;
};

class PulseKeepalive final : public KeepaliveStream {
 public:
  PulseKeepalive(std::unique_ptr<Connection> c, StreamPtr s, const pa_sample_spec& spec)
      : conn_(std::move(c)), stream_(std::move(s)), spec_(spec) {}

  void top_up() override {
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return;
    const std::size_t writable = pa_stream_writable_size(stream_.get());
    if (writable == 0 || writable == static_cast<std::size_t>(-1)) return;
    void* data = nullptr;
    std::size_t len = writable;
    if (pa_stream_begin_write(stream_.get(), &data, &len) < 0 || !data) return;
    len -= len % pa_frame_size(&spec_);
    if (len == 0) {
      pa_stream_cancel_write(stream_.get());
      return;
    }
    // Our layouts are all signed or float except u8, whose zero level is 0x80.
    std::memset(data, spec_.format == PA_SAMPLE_U8 ? 0x80 : 0x00, len);
    pa_stream_write(stream_.get(), data, len, nullptr, 0, PA_SEEK_RELATIVE);
  }

  void stop() override {
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get()))) pa_stream_disconnect(stream_.get());
    conn_->pump();
  }

  // The server asks for more once a minimum request's worth has played, so the thread sleeps
  // on its socket between requests rather than waking every 10 ms.
  void wait_until_needed() override {
    if (!conn_->ready() || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      // Nothing will wake us: wait out the stop-check period instead of spinning.
      std::this_thread::sleep_for(kStopCheck);
      return;
    }
    conn_->run_until([&] { return pa_stream_writable_size(stream_.get()) > 0; }, kStopCheck);
  }

 private:
  static constexpr auto kStopCheck = 50ms;
  std::unique_ptr<Connection> conn_;
  StreamPtr stream_;
  pa_sample_spec spec_;
};

// Connects and finds the sink, mapping failures onto the steps the core logs.
struct Opened {
  std::unique_ptr<Connection> conn;
  SinkFacts sink;
};
std::expected<Opened, OpenError> connect_to_sink(const std::string& device_id,
                                                 const std::atomic<bool>* stop) {
  auto conn = Connection::open(stop);
  if (!conn) return std::unexpected(OpenError{OpenStep::Connect, conn.error()});
  auto sink = find_sink(**conn, device_id);
  if (!sink) return std::unexpected(OpenError{OpenStep::Device, sink.error()});
  return Opened{std::move(*conn), std::move(*sink)};
}

StreamPtr new_stream(Connection& c, const char* name, const SinkFacts& sink) {
  // The sink's own channel map, unless it does not fit the sample format we ask for.
  const pa_channel_map* map =
      pa_channel_map_compatible(&sink.map, &sink.spec) ? &sink.map : nullptr;
  return StreamPtr(pa_stream_new(c.ctx(), name, &sink.spec, map));
}

uint32_t bytes_for(const pa_sample_spec& spec, std::chrono::milliseconds ms) {
  return static_cast<uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(ms.count()) * PA_USEC_PER_MSEC, &spec));
}

struct NamedSource {
  std::string name;
  std::string description;
};
void on_source_list(pa_context*, const pa_source_info* i, int eol, void* user) {
  if (eol != 0 || !i) return;
  // Monitors are what sinks play, not microphones.
  if (i->monitor_of_sink != PA_INVALID_INDEX) return;
  static_cast<std::vector<NamedSource>*>(user)->push_back(
      {i->name ? i->name : "", i->description ? i->description : ""});
}
std::optional<std::vector<NamedSource>> read_sources() {
  auto conn = Connection::open();
  if (!conn) return std::nullopt;
  std::vector<NamedSource> out;
  if (!(*conn)->wait(pa_context_get_source_info_list((*conn)->ctx(), on_source_list, &out)))
    return std::nullopt;
  return out;
}

void on_sink_list(pa_context*, const pa_sink_info* i, int eol, void* user) {
  if (eol != 0 || !i) return;
  RawEndpoint e;
  e.id = i->name ? i->name : "";
  if (i->description) e.name = i->description;
  static_cast<std::vector<std::optional<RawEndpoint>>*>(user)->push_back(std::move(e));
}

}  // namespace

std::expected<MixFormat, std::string> probe_mix_format(const std::string& device_id) {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  // The sink's native layout decides what is announced; find_sink already maps it.
  auto sink = find_sink(**conn, device_id);
  if (!sink) return std::unexpected(sink.error());
  return mix_format_of(*sink);
}

std::optional<std::vector<std::optional<RawEndpoint>>> read_render_endpoints() {
  auto conn = Connection::open();
  if (!conn) return std::nullopt;
  std::vector<std::optional<RawEndpoint>> out;
  if (!(*conn)->wait(pa_context_get_sink_info_list((*conn)->ctx(), on_sink_list, &out)))
    return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> read_microphones() {
  std::vector<std::string> names;
  // PulseAudio names its sources itself; without a server there are simply none, and
  // FFmpeg's DirectShow listing has no meaning here.
  if (auto sources = read_sources()) {
    for (auto& s : *sources) names.push_back(std::move(s.description));
  }
  return names;
}

std::string resolve_microphone(const std::string& friendly_name) {
  if (auto sources = read_sources()) {
    for (const auto& s : *sources) {
      if (s.description == friendly_name) return s.name;
    }
  }
  return friendly_name;
}

namespace {
// Records `sink.monitor`: the monitor of a sink, or a microphone itself.
std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_record(Opened opened,
                                                                      const char* stream_name) {
  Connection& c = *opened.conn;
  const SinkFacts& sink = opened.sink;
  StreamPtr s = new_stream(c, stream_name, sink);
  if (!s) return std::unexpected(OpenError{OpenStep::Stream, c.error()});
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  // Fragments well under the pump's 50 ms silence threshold, so that a steady stream is
  // never mistaken for a gap.
  attr.fragsize = bytes_for(sink.spec, 20ms);
  if (pa_stream_connect_record(s.get(), sink.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return std::unexpected(OpenError{OpenStep::Stream, c.error()});
  if (!wait_stream_ready(c, s.get()))
    return std::unexpected(OpenError{OpenStep::Start, c.stopped() ? kStopped : c.error()});
  const pa_sample_spec spec = sink.spec;
  return std::make_unique<PulseLoopback>(std::move(opened.conn), std::move(s), spec);
}
}  // namespace

std::string_view sound_system_name() { return "PulseAudio"; }

std::string_view packet_read_failure() { return "odczyt dźwięku nie powiódł się"; }

const char* packet_read_end_reason() { return "sound read error"; }

std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_loopback(
    const std::string& device_id, const std::atomic<bool>* stop) {
  auto opened = connect_to_sink(device_id, stop);
  if (!opened) return std::unexpected(opened.error());
  return open_record(std::move(*opened), "Ekranolog loopback");
}

std::expected<MixFormat, std::string> probe_microphone_format(const std::string& source) {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  auto facts = find_source(**conn, source);
  if (!facts) return std::unexpected(facts.error());
  return mix_format_of(*facts);
}

std::expected<std::unique_ptr<LoopbackStream>, OpenError> open_microphone(
    const std::string& source, const std::atomic<bool>* stop) {
  auto conn = Connection::open(stop);
  if (!conn) return std::unexpected(OpenError{OpenStep::Connect, conn.error()});
  auto facts = find_source(**conn, source);
  if (!facts) return std::unexpected(OpenError{OpenStep::Device, facts.error()});
  return open_record(Opened{std::move(*conn), std::move(*facts)}, "Ekranolog microphone");
}

std::expected<std::unique_ptr<KeepaliveStream>, OpenError> open_keepalive(
    const std::string& device_id, const std::atomic<bool>* stop) {
  auto opened = connect_to_sink(device_id, stop);
  if (!opened) return std::unexpected(opened.error());
  Connection& c = *opened->conn;
  const SinkFacts& sink = opened->sink;
  StreamPtr s = new_stream(c, "Ekranolog keep-alive", sink);
  if (!s) return std::unexpected(OpenError{OpenStep::Stream, c.error()});
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // Silence has no latency to keep low: a long buffer asked for in large steps means few
  // wake-ups here and in the server.
  attr.tlength = bytes_for(sink.spec, 500ms);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = bytes_for(sink.spec, 100ms);
  attr.fragsize = static_cast<uint32_t>(-1);
  if (pa_stream_connect_playback(s.get(), sink.name.c_str(), &attr, PA_STREAM_NOFLAGS, nullptr,
                                 nullptr) < 0)
    return std::unexpected(OpenError{OpenStep::Stream, c.error()});
  if (!wait_stream_ready(c, s.get()))
    return std::unexpected(OpenError{OpenStep::Start, c.stopped() ? kStopped : c.error()});
  const pa_sample_spec spec = sink.spec;
  return std::make_unique<PulseKeepalive>(std::move(opened->conn), std::move(s), spec);
}

}  // namespace ekr::platform
