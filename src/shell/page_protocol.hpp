#pragma once
// What every native window speaks with its page: the bridge script placed in the page, the
// messages the page sends through it, and the answers sent back. The window itself is reached
// through WindowOperations, so the same protocol serves every web view.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/commands.hpp"

namespace ekr::shell {

// The three things the page may change about its window.
class WindowOperations {
 public:
  virtual ~WindowOperations() = default;
  virtual void set_min_size(int width, int height) = 0;
  virtual void set_size(int width, int height) = 0;
  virtual void center() = 0;
};

// Only our own origin, whatever the path (unknown paths are answered with the page).
bool is_app_uri(std::string_view uri, std::string_view origin);

// A fresh random key for one run, as hex; empty when the system has no random source.
std::string random_key();

// The script that defines window.ekranologBridge over one transport: `transport_file` is the
// transport's file in the embedded table ("/webkit-bridge.js"...), `key` the run's key it
// carries in every message (empty for a transport without one). The error names what is
// missing.
[[nodiscard]] std::expected<std::string, std::string> page_bridge_script(
    std::string_view transport_file, std::string_view key = {});

class PageProtocol {
 public:
  // A command for the worker; its answer goes back through reply().
  struct Call {
    nlohmann::json id;
    std::string command;
    nlohmann::json args;
  };

  PageProtocol(std::string key, WindowOperations& window) : key_(std::move(key)), window_(window) {}

  // One message text from the page. `from_app_page` says whether the frame that sent it shows
  // our own page. Window operations are carried out here; the result is then the reply text.
  std::variant<Call, std::string> receive(std::string_view text, bool from_app_page);

  // The reply text for a command's answer.
  static std::string reply(const nlohmann::json& id, const bridge::Answer& answer);

  // A pushed event (JSON text) for a host that sends its page web messages: {"event": ...}.
  static std::string event_message(const std::string& event_json);
  // The same for a host that runs scripts in its page: dispatches the DOM event the bridge
  // listens to, named with this run's key so no other script can fake it.
  [[nodiscard]] std::string event_script(const std::string& event_json) const;

 private:
  std::string window_operation(const nlohmann::json& msg, const nlohmann::json& id);

  std::string key_;
  WindowOperations& window_;
};

}  // namespace ekr::shell
