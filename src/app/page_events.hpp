#pragma once
// What the back end tells the page without being asked (a recording that ended by itself).
// Each shell passes these to its page through the bridge's onEvent; the core only publishes.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ekr {

class PageEvents {
 public:
  // Receives one event as JSON text; runs on the publishing thread and must not block.
  using Listener = std::function<void(const std::string& json)>;

  uint64_t subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    listeners_.emplace_back(next_id_, std::move(listener));
    return next_id_++;
  }
  // After this returns the listener is never called again.
  void unsubscribe(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  void publish(const std::string& json) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) l.second(json);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<uint64_t, Listener>> listeners_;
  uint64_t next_id_ = 1;
};

}  // namespace ekr
