#pragma once
// Shared by the audio tests: the audio log target caught in memory, and a loopback stream
// that plays a script instead of a device.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio.hpp"

namespace ekr::testing {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Puts a collecting "app_lib::audio" logger in place for the test's lifetime.
class AudioLogCapture {
 public:
  AudioLogCapture() : sink_(std::make_shared<CollectingSink>()) {
    previous_ = spdlog::get("app_lib::audio");
    spdlog::drop("app_lib::audio");
    auto logger = std::make_shared<spdlog::logger>("app_lib::audio", sink_);
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
  }
  ~AudioLogCapture() {
    spdlog::drop("app_lib::audio");
    if (previous_) spdlog::register_logger(previous_);
  }
  AudioLogCapture(const AudioLogCapture&) = delete;
  AudioLogCapture& operator=(const AudioLogCapture&) = delete;

  std::vector<LogLine> lines() { return sink_->lines(); }
  std::vector<std::string> at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }

 private:
  std::shared_ptr<CollectingSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// One step of a scripted stream: a packet (its bytes, or a silent flag), or a failed query.
struct ScriptPacket {
  uint32_t frames = 0;
  bool silent = false;
  std::vector<uint8_t> bytes;  // frames * frame_size, or empty for a null data pointer
};
struct ScriptError {
  std::string text;
};
using ScriptStep = std::variant<ScriptPacket, ScriptError>;

// Plays its steps in order, then reports "no packet" forever; or, with a generator, asks it
// for each call.
class ScriptedStream final : public platform::LoopbackStream {
 public:
  struct Record {
    std::atomic<int> next_calls{0};
    std::atomic<int> stops{0};
    std::mutex mutex;
    std::vector<uint32_t> releases;
    // Set before the stream opens: waits sleep for all of `due`, as a stream that blocks
    // on its server until data comes (none does here); each is kept, with when it was asked.
    std::atomic<bool> blocking{false};
    struct Wait {
      std::chrono::milliseconds due;
      std::chrono::steady_clock::time_point asked;
    };
    std::vector<Wait> waits;
  };

  ScriptedStream(uint32_t frame_size, std::deque<ScriptStep> steps, std::shared_ptr<Record> rec)
      : frame_size_(frame_size), steps_(std::move(steps)), rec_(std::move(rec)) {}
  ScriptedStream(uint32_t frame_size, std::function<std::optional<ScriptStep>(int)> gen,
                 std::shared_ptr<Record> rec)
      : frame_size_(frame_size), gen_(std::move(gen)), rec_(std::move(rec)) {}

  uint32_t frame_size() const override { return frame_size_; }

  std::expected<std::optional<platform::Packet>, std::string> next_packet() override {
    const int call = rec_->next_calls++;
    std::optional<ScriptStep> step;
    if (gen_) {
      step = gen_(call);
    } else if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (!step) return std::optional<platform::Packet>{};
    if (auto* e = std::get_if<ScriptError>(&*step)) return std::unexpected(e->text);
    current_ = std::get<ScriptPacket>(std::move(*step));
    platform::Packet p;
    p.frames = current_.frames;
    p.silent = current_.silent;
    p.data = current_.bytes.empty() ? nullptr : current_.bytes.data();
    return p;
  }
  void release(uint32_t frames) override {
    std::lock_guard lock(rec_->mutex);
    rec_->releases.push_back(frames);
  }
  void stop() override { ++rec_->stops; }
  void wait_for_data(std::chrono::milliseconds due) override {
    if (!rec_->blocking) return platform::LoopbackStream::wait_for_data(due);
    {
      std::lock_guard lock(rec_->mutex);
      rec_->waits.push_back({due, std::chrono::steady_clock::now()});
    }
    std::this_thread::sleep_for(due);
  }

 private:
  uint32_t frame_size_;
  std::deque<ScriptStep> steps_;
  std::function<std::optional<ScriptStep>(int)> gen_;
  std::shared_ptr<Record> rec_;
  ScriptPacket current_;
};

// Waits (politely) until cond holds; false when it never did within a generous bound.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace ekr::testing
