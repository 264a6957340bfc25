#include "feeds/screen_cast_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"

namespace ekr {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStartError = "Nie można rozpocząć udostępniania ekranu: ";
// The desktop sends its first frame as soon as the cast runs; a cast that sends none this
// long would record nothing.
constexpr auto kFirstFrameLimit = 10s;

std::optional<std::string> token_path(const std::string& key) {
  // Tokens sit next to the logs, not in them.
  auto data = platform::app_data_dir();
  if (!data) return std::nullopt;
  (void)platform::create_dirs(*data);  // a failure shows as a token not kept
  return *data + platform::path_separator() + "screencast_" + key + ".token";
}

std::string read_token(const std::string& key) {
  const auto path = token_path(key);
  if (!path) return {};
  auto text = platform::read_file(*path);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return *text;
}

void keep_token(const std::string& key, const std::string& token) {
  const auto path = token_path(key);
  if (!path) return;
  if (token.empty()) {
    platform::remove_file(*path);
    return;
  }
  auto file = platform::create_truncated(*path);
  if (!file || !platform::write_all(*file, token + "\n"))
    log::warn("screen_cast: nie można zapisać zgody na nagrywanie ekranu w {}", *path);
}

// IVF, the simplest stream that carries a stamp with each frame: a 32-byte header, then per
// frame its size and stamp before its bytes, little-endian throughout.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The four bytes FFmpeg's raw video takes for each layout.
const char* ivf_fourcc(platform::PixelLayout layout) {
  switch (layout) {
    case platform::PixelLayout::BGRA:
      return "BGRA";
    case platform::PixelLayout::RGBx:
      return "RGB\0";
    case platform::PixelLayout::RGBA:
      return "RGBA";
    case platform::PixelLayout::BGRx:
      break;
  }
  return "BGR\0";
}

}  // namespace

// Stamps in microseconds: the header's time base is 1/1000000.
std::vector<uint8_t> ivf_file_header(uint32_t width, uint32_t height,
                                     platform::PixelLayout layout) {
  std::vector<uint8_t> h = {'D', 'K', 'I', 'F'};
  put_le(h, 0, 2);   // version
  put_le(h, 32, 2);  // header size
  const char* tag = ivf_fourcc(layout);
  h.insert(h.end(), tag, tag + 4);
  put_le(h, width, 2);
  put_le(h, height, 2);
  put_le(h, 1'000'000, 4);  // time base denominator
  put_le(h, 1, 4);          // and numerator
  put_le(h, 0, 4);          // frames: not known ahead
  put_le(h, 0, 4);
  return h;
}

std::vector<uint8_t> ivf_frame_header(std::size_t size,
                                      std::chrono::system_clock::time_point stamp) {
  std::vector<uint8_t> h;
  put_le(h, size, 4);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(stamp.time_since_epoch()).count();
  put_le(h, static_cast<uint64_t>(us), 8);
  return h;
}

ScreenCastFeed::ScreenCastFeed(std::unique_ptr<platform::ScreenCast> cast,
                               std::unique_ptr<platform::PipeServer> fifo,
                               platform::CastFrame first, uint32_t fps, PipeMaker next_pipe,
                               std::optional<CastCrop> crop)
    : cast_(std::move(cast)),
      frame_(std::move(first)),
      fps_(fps),
      width_(frame_.width),
      height_(frame_.height),
      layout_(frame_.layout),
      fifo_(std::move(fifo)),
      crop_(crop),
      next_pipe_(std::move(next_pipe)) {
  received_ = 1;
  slowest_ = frame_.late;
  writer_ = std::thread([this] { run(); });
}

ScreenCastFeed::~ScreenCastFeed() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cut_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  // How still the screen was (the repeats), and how late the desktop delivered.
  log::info(
      "stop_recording: obraz z portalu: {} klatek od pulpitu, {} zapisanych dla FFmpeg (w tym "
      "{} powtórzonych, bo obraz stał), {} odrzuconych w pauzie; klatki przychodziły średnio "
      "{:.1f} ms po pokazaniu",
      received_.load(), written_.load(), repeated_.load(), dropped_.load(),
      late_count_ ? std::chrono::duration<double, std::milli>(late_sum_).count() /
                        static_cast<double>(late_count_)
                  : 0.0);
  fifo_.reset();
  cast_.reset();
}

CastPicture ScreenCastFeed::picture() const {
  std::lock_guard lock(mutex_);
  return CastPicture{fps_, crop_ ? crop_->width : width_, crop_ ? crop_->height : height_, layout_,
                     fifo_->name()};
}

std::optional<std::string> ScreenCastFeed::ended() const {
  if (resized_) return std::string("Udostępnianie ekranu zakończone (zmienił się rozmiar obrazu)");
  auto why = cast_->ended();
  if (!why) return std::nullopt;
  return fmt::format("Udostępnianie ekranu zakończone ({})", *why);
}

void ScreenCastFeed::pause() {
  std::unique_lock lock(mutex_);
  if (paused_) return;
  paused_ = true;
  cut_ = true;
  wake_.wait(lock, [&] { return idle_ || done_; });
  cut_ = false;
}

std::expected<void, std::string> ScreenCastFeed::resume() {
  if (auto why = ended()) return std::unexpected(*why);
  auto fifo = next_pipe_();
  if (!fifo) return std::unexpected(fifo.error());
  {
    std::lock_guard lock(mutex_);
    if (done_) return std::unexpected(ended().value_or("Udostępnianie ekranu zakończone"));
    // The writer is idle and off the FIFO: the last part's node goes, the next part reads
    // a new one, so nothing meant for the last FFmpeg reaches the next.
    fifo_ = std::move(*fifo);
    paused_ = false;
    idle_ = false;
  }
  wake_.notify_all();
  return {};
}

void ScreenCastFeed::run() {
  for (;;) {
    platform::PipeServer* fifo = nullptr;
    {
      std::unique_lock lock(mutex_);
      while (!stop_ && paused_) {
        idle_ = true;
        wake_.notify_all();
        lock.unlock();
        // Taken to be dropped, so the desktop gets its buffers back and the next part
        // begins with the picture of its own moment.
        if (cast_->next_frame(frame_, frame_.serial, 50ms)) {
          ++dropped_;
          slowest_ = std::max(slowest_, frame_.late);
        } else if (cast_->ended())
          std::this_thread::sleep_for(50ms);  // a resume will refuse; stay until told
        lock.lock();
        if (frame_.width != width_ || frame_.height != height_) {
          // The next part's FFmpeg would read the old size: the picture ends here, and the
          // recording with the parts it has.
          log::error("watch_recording: rozmiar obrazu zmienił się z {}x{} na {}x{} w pauzie",
                     width_, height_, frame_.width, frame_.height);
          resized_ = true;
          done_ = true;
          wake_.notify_all();
          return;
        }
      }
      if (stop_) break;
      fifo = fifo_.get();
    }
    if (serve(*fifo) == Served::ended) {
      fifo->disconnect();
      break;
    }
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  wake_.notify_all();
}

// The desktop sends a frame only when the picture changes. Each one goes to FFmpeg as soon
// as it arrives, stamped with the time the desktop showed it; while none comes, the last
// picture goes again a frame later, so a still screen keeps its length. A repeat waits a
// little longer than the desktop's delay in delivering, so a picture shown before it but
// still on its way does not come after it.
ScreenCastFeed::Served ScreenCastFeed::serve(platform::PipeServer& fifo) {
  using Wall = std::chrono::system_clock;
  const auto period =
      std::chrono::duration_cast<Wall::duration>(std::chrono::duration<double>(1.0 / fps_));
  const uint32_t out_w = crop_ ? crop_->width : width_, out_h = crop_ ? crop_->height : height_;
  // Each FFmpeg of a start or resume (one per encoder tried) opens the FIFO afresh.
  while (!cut_) {
    if (fifo.wait_for_client(cut_) != platform::ConnectResult::Connected) {
      if (cut_) return Served::cut;
      log::error("start_recording: FFmpeg nie otworzył obrazu: {}", fifo.error_text());
      return Served::ended;
    }
    if (auto h = fifo.write(ivf_file_header(out_w, out_h, layout_), cut_); !h) {
      if (!cut_) log::info("start_recording: FFmpeg zamknął wejście obrazu: {}", h.error());
      fifo.disconnect();
      continue;
    }
    // The picture's start is when FFmpeg came: what was on screen then is its first frame.
    const auto connected = Wall::now();
    std::optional<Wall::time_point> last;  // the stamp of the frame written last
    uint64_t slot = 0;                     // the frame's slot it was written in
    while (!cut_) {
      // Our frame goes to FFmpeg by reference; taking a newer picture hands its storage back
      // to the cast, so only once FFmpeg has read it all.
      if (auto r = fifo.wait_until_read(cut_); !r) {
        if (!cut_) log::info("start_recording: FFmpeg zamknął wejście obrazu: {}", r.error());
        break;
      }
      bool fresh = false;
      const auto grace = std::clamp<std::chrono::nanoseconds>(slowest_ + 5ms, 5ms, 60ms);
      if (last) {
        // One picture in each frame's slot of the clock at most, the newest: FFmpeg would
        // drop the others (a desktop sending faster than the recording's rate), and frames
        // written a little more than a frame apart would drift against its frame rate.
        const auto earliest = connected + period * static_cast<Wall::rep>(slot + 1);
        const auto repeat_at = *last + period + grace;
        for (;;) {
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
              (fresh ? earliest : repeat_at) - Wall::now());
          if (wait <= 0ms || cut_) break;
          if (cast_->next_frame(frame_, frame_.serial, std::min(wait, 50ms))) {
            fresh = true;
            ++received_;
          }
          if (cast_->ended()) return Served::ended;
        }
        if (cut_) break;
      }
      // A writer held up by FFmpeg waits above for nothing: the newest picture is taken here,
      // or a slow encoder would get the same old frame over and over.
      if (cast_->next_frame(frame_, frame_.serial, 0ms)) {
        fresh = true;
        ++received_;
      }
      if (frame_.width != width_ || frame_.height != height_) {
        // FFmpeg reads a fixed size; a resized source (a window, a monitor's new mode) ends
        // the picture rather than tearing every later frame.
        log::error("watch_recording: rozmiar obrazu zmienił się z {}x{} na {}x{}", width_, height_,
                   frame_.width, frame_.height);
        resized_ = true;
        return Served::ended;
      }
      const auto now = Wall::now();
      Wall::time_point stamp;
      if (!last) {
        stamp = std::max(frame_.shown, connected);
      } else if (fresh) {
        stamp = frame_.shown == Wall::time_point{} ? now : frame_.shown;
        slowest_ = std::max(slowest_, frame_.late);
        late_sum_ += frame_.late;
        ++late_count_;
      } else {
        // The screen stood still: the repeat sits on the frame rate's grid after the last
        // frame; moments missed while FFmpeg held the writer up are filled by its output.
        const auto behind = now - grace - *last;
        stamp = *last + period * std::max<Wall::rep>(1, behind / period);
        ++repeated_;
      }
      // FFmpeg drops a frame whose stamp does not move on.
      if (last) stamp = std::max(stamp, *last + 1us);
      std::span<const uint8_t> picture = frame_.view;
      if (crop_) {
        // FFmpeg has read all of the previous crop (above), so its storage is free again.
        const std::size_t row = std::size_t{crop_->width} * 4, stride = std::size_t{width_} * 4;
        picked_.resize(row * crop_->height);
        for (uint32_t y = 0; y < crop_->height; ++y)
          std::memcpy(picked_.data() + y * row,
                      frame_.view.data() + (crop_->y + y) * stride + std::size_t(crop_->x) * 4,
                      row);
        picture = picked_;
      }
      const auto written_at = Wall::now();
      auto w = fifo.write(ivf_frame_header(picture.size(), stamp), cut_);
      if (w) w = fifo.lend(picture, cut_);
      if (!w) {
        if (!cut_) log::info("start_recording: FFmpeg zamknął wejście obrazu: {}", w.error());
        break;
      }
      ++written_;
      if (last)
        slot =
            std::max<uint64_t>(slot + 1, static_cast<uint64_t>((written_at - connected) / period));
      last = stamp;
    }
    fifo.disconnect();
  }
  return Served::cut;
}

void forget_screen_cast_grant(const std::string& token_key) { keep_token(token_key, ""); }
void keep_screen_cast_grant(const std::string& token_key, const std::string& restore_token) {
  keep_token(token_key, restore_token);
}

std::expected<GrantedCast, std::string> open_granted_cast(platform::ScreenCastRequest req,
                                                          const std::string& token_key) {
  req.restore_token = read_token(token_key);
  auto cast = platform::open_screen_cast(req);
  if (!cast && !req.restore_token.empty()) {
    // A grant the desktop no longer honours (revoked, another machine's): ask afresh.
    log::warn("screen_cast: zapamiętana zgoda na nagrywanie ekranu nie zadziałała ({}), pytam",
              cast.error());
    keep_token(token_key, "");
    req.restore_token.clear();
    cast = platform::open_screen_cast(req);
  }
  if (!cast) return std::unexpected(cast.error());
  keep_token(token_key, (*cast)->restore_token());

  GrantedCast granted{std::move(*cast), {}};
  if (!granted.cast->next_frame(granted.first, 0, kFirstFrameLimit))
    return std::unexpected(
        granted.cast->ended().value_or(std::string("pulpit nie przysłał żadnego obrazu")));
  return granted;
}

std::expected<std::unique_ptr<ScreenCastFeed>, std::string> start_screen_cast_feed(
    const platform::ScreenCastRequest& req, const std::string& token_key,
    const PipeMaker& make_pipe, const CastCut& cut) {
  auto granted = open_granted_cast(req, token_key);
  if (!granted) return std::unexpected(kStartError + granted.error());
  auto& first = granted->first;
  std::optional<CastCrop> crop;
  if (cut) {
    auto kept = cut(*granted);
    if (!kept) return std::unexpected(kept.error());
    crop = *kept;
  }

  auto fifo = make_pipe();
  if (!fifo) return std::unexpected(kStartError + fifo.error());
  return std::make_unique<ScreenCastFeed>(std::move(granted->cast), std::move(*fifo),
                                          std::move(first), req.max_fps, make_pipe, crop);
}

}  // namespace ekr
