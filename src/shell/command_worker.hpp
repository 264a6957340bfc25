#pragma once
// The one thread on which the page's command calls run.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge/commands.hpp"
#include "recording/app_state.hpp"

namespace ekr::shell {

// Calls run one at a time, in the order they came, each to completion, so two commands
// never overlap (two previews, a start and a stop) while the window stays responsive.
class CommandWorker {
 public:
  // Called on the worker thread with the command's answer.
  using Done = std::move_only_function<void(bridge::Answer)>;

  explicit CommandWorker(AppState& state);
  ~CommandWorker();
  CommandWorker(const CommandWorker&) = delete;
  CommandWorker& operator=(const CommandWorker&) = delete;

  // False once stopped; done is then dropped without being called.
  bool submit(std::string command, nlohmann::json args, Done done);
  // Drops the calls not yet started and waits for the running one. Idempotent.
  void stop();

 private:
  struct Call {
    std::string command;
    nlohmann::json args;
    Done done;
  };
  void loop(const std::stop_token& st);

  AppState& state_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Call> queue_;  // guarded by mutex_
  bool stopped_ = false;    // guarded by mutex_
  std::jthread thread_;     // last: started after everything it uses exists
};

}  // namespace ekr::shell
