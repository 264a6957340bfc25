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

}  // namespace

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
  // How still the screen was: the rest of the written frames repeat one.
  log::info(
      "stop_recording: obraz z portalu: {} klatek od pulpitu, {} zapisanych dla FFmpeg, {} "
      "pominiętych (FFmpeg nie nadążał), {} odrzuconych w pauzie",
      received_.load(), written_.load(), skipped_.load(), dropped_.load());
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
        if (cast_->next_frame(frame_, frame_.serial, 50ms))
          ++dropped_;
        else if (cast_->ended())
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

// The desktop sends a frame only when the picture changes, so FFmpeg would see a still
// screen as a gap. Frame k goes out at start + k/fps, the newest picture or the last one
// again. FFmpeg stamps frames with the time it reads them, so a writer held up by FFmpeg
// skips the moments it missed rather than sending them late.
ScreenCastFeed::Served ScreenCastFeed::serve(platform::PipeServer& fifo) {
  const auto period = std::chrono::duration<double>(1.0 / fps_);
  // Each FFmpeg of a start or resume (one per encoder tried) opens the FIFO afresh.
  while (!cut_) {
    if (fifo.wait_for_client(cut_) != platform::ConnectResult::Connected) {
      if (cut_) return Served::cut;
      log::error("start_recording: FFmpeg nie otworzył obrazu: {}", fifo.error_text());
      return Served::ended;
    }
    const auto start = std::chrono::steady_clock::now();
    uint64_t k = 0;
    while (!cut_) {
      const auto due =
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * k);
      const auto now = std::chrono::steady_clock::now();
      // Our frame goes to FFmpeg by reference; taking a newer picture hands its storage back
      // to the cast, so only once FFmpeg has read it all.
      if (auto r = fifo.wait_until_read(cut_); !r) {
        if (!cut_) log::info("start_recording: FFmpeg zamknął wejście obrazu: {}", r.error());
        break;
      }
      if (now < due) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                              due - std::chrono::steady_clock::now()) +
                          1ms;
        if (cast_->next_frame(frame_, frame_.serial,
                              std::clamp<std::chrono::milliseconds>(wait, 0ms, 50ms)))
          ++received_;
        if (cast_->ended()) return Served::ended;
        continue;
      }
      // A writer held up by FFmpeg never waits above, so the newest picture is taken here:
      // otherwise a slow encoder would get the same old frame over and over.
      if (cast_->next_frame(frame_, frame_.serial, 0ms)) ++received_;
      if (frame_.width != width_ || frame_.height != height_) {
        // FFmpeg reads a fixed size; a resized source (a window, a monitor's new mode) ends
        // the picture rather than tearing every later frame.
        log::error("watch_recording: rozmiar obrazu zmienił się z {}x{} na {}x{}", width_, height_,
                   frame_.width, frame_.height);
        resized_ = true;
        return Served::ended;
      }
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
      auto w = fifo.lend(picture, cut_);
      if (!w) {
        if (!cut_) log::info("start_recording: FFmpeg zamknął wejście obrazu: {}", w.error());
        break;
      }
      ++written_;
      // Moments missed while FFmpeg was busy are not sent late: its clock saw the gap.
      const auto late = std::chrono::steady_clock::now() - start;
      const uint64_t next = std::max<uint64_t>(k + 1, static_cast<uint64_t>(late / period));
      skipped_ += next - (k + 1);
      k = next;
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
