#include "shell/command_worker.hpp"

#include <exception>

#include "app/logger.hpp"

namespace ekr::shell {

CommandWorker::CommandWorker(AppState& state)
    : state_(state), thread_([this](const std::stop_token& st) { loop(st); }) {}

CommandWorker::~CommandWorker() { stop(); }

bool CommandWorker::submit(std::string command, nlohmann::json args, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    queue_.push_back({std::move(command), std::move(args), std::move(done)});
  }
  wake_.notify_one();
  return true;
}

void CommandWorker::stop() {
  std::deque<Call> dropped;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  thread_.request_stop();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // Dropped here, on the caller's thread, after the worker has let go of everything.
}

void CommandWorker::loop(const std::stop_token& st) {
  for (;;) {
    Call call;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, st, [this] { return !queue_.empty(); })) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    bridge::Answer answer;
    try {
      if (auto a = bridge::dispatch(state_, call.command, call.args)) {
        answer = std::move(*a);
      } else {
        answer = {false, bridge::unknown_command_text(call.command)};
      }
    } catch (const std::exception& e) {
      // A command must never take the worker down with it; the page gets the text.
      log::error("{}: {}", call.command, e.what());
      answer = {false, e.what()};
    }
    call.done(std::move(answer));
  }
}

}  // namespace ekr::shell
