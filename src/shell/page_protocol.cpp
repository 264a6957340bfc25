#include "shell/page_protocol.hpp"

#include "bridge/embedded.hpp"
#include "platform/process_wide.hpp"

namespace ekr::shell {

namespace {

// Window sizes the page may ask for; anything outside is a mistake, not a wish.
constexpr int kMaxSide = 16384;
constexpr std::string_view kKeyPlaceholder = "@EKRANOLOG_KEY@";

const embedded::File* find_file(std::string_view path) {
  for (const auto& f : embedded::files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string failure(const nlohmann::json& id, const std::string& text) {
  return nlohmann::json{{"id", id}, {"ok", false}, {"error", text}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_app_uri(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return false;
  const auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/';
}

std::string random_key() {
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) return {};
  std::string hex;
  for (unsigned char b : bytes) {
    constexpr char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

std::expected<std::string, std::string> page_bridge_script(std::string_view transport_file,
                                                           std::string_view key) {
  const auto* transport = find_file(transport_file);
  const auto* contract = find_file("/bridge.js");
  if (!transport || !contract) {
    return std::unexpected("brak skryptu mostu strony " + std::string(transport_file));
  }
  // The key goes into a string literal of the script: hex only.
  if (!is_hex(key)) return std::unexpected("nieprawidłowy klucz mostu strony");
  std::string body(transport->bytes);
  if (const auto at = body.find(kKeyPlaceholder); at != std::string::npos) {
    if (key.empty()) return std::unexpected("brak klucza mostu strony");
    body.replace(at, kKeyPlaceholder.size(), key);
  }
  // One function scope: the transport's names stay out of the page's reach.
  return "(function () {\n'use strict';\n" + body + "\n" + std::string(contract->bytes) +
         "\n})();\n";
}

std::variant<PageProtocol::Call, std::string> PageProtocol::receive(std::string_view text,
                                                                    bool from_app_page) {
  const auto msg = nlohmann::json::parse(text, nullptr, false);
  // The page numbers its calls when its transport matches answers to them; nothing else is
  // echoed back.
  const nlohmann::json id = msg.is_object() && msg.contains("id") && msg["id"].is_number_integer()
                                ? msg["id"]
                                : nlohmann::json(nullptr);
  // Only our page, in the top frame, knows this run's key.
  if (!from_app_page || key_.empty() || !msg.is_object() || !msg.contains("key") ||
      msg["key"] != key_ || !msg.contains("op") || !msg["op"].is_string()) {
    return failure(id, "odmowa dostępu");
  }
  if (msg["op"] != "invoke") return window_operation(msg, id);
  if (!msg.contains("command") || !msg["command"].is_string()) {
    return failure(id, bridge::unknown_command_text(""));
  }
  return Call{id, msg["command"].get<std::string>(),
              msg.contains("args") ? msg["args"] : nlohmann::json::object()};
}

std::string PageProtocol::window_operation(const nlohmann::json& msg, const nlohmann::json& id) {
  const std::string op = msg["op"];
  if (op == "center") {
    window_.center();
    return reply(id, {true, "null"});
  }
  if (op != "setMinSize" && op != "setSize") return failure(id, "nieznana operacja okna: " + op);
  const auto side = [&](const char* k) -> int {
    if (!msg.contains(k) || !msg[k].is_number()) return 0;
    const double v = msg[k].get<double>();
    return v >= 1 && v <= kMaxSide ? static_cast<int>(v) : 0;
  };
  const int w = side("width"), h = side("height");
  if (w == 0 || h == 0) return failure(id, "nieprawidłowy rozmiar okna");
  if (op == "setMinSize") {
    window_.set_min_size(w, h);
  } else {
    window_.set_size(w, h);
  }
  return reply(id, {true, "null"});
}

std::string PageProtocol::reply(const nlohmann::json& id, const bridge::Answer& answer) {
  if (!answer.ok) return failure(id, answer.body);
  // The body is the command's JSON text already.
  return "{\"id\":" + id.dump() + ",\"ok\":true,\"value\":" + answer.body + "}";
}

std::string PageProtocol::event_message(const std::string& event_json) {
  return R"({"event":)" + event_json + "}";
}

std::string PageProtocol::event_script(const std::string& event_json) const {
  // The key is hex and the event JSON with only ASCII: both safe inside a script.
  return "window.dispatchEvent(new CustomEvent('ekranolog-event-" + key_ +
         "', { detail: " + event_json + " }));";
}

}  // namespace ekr::shell
