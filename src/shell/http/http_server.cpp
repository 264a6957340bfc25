#include "shell/http/http_server.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "bridge/commands.hpp"
#include "bridge/embedded.hpp"
#include "platform/process_wide.hpp"
#include "platform/session.hpp"
#include "shell/page_protocol.hpp"

namespace ekr::shell {
namespace {

constexpr std::size_t kMaxBody = 1 << 20;

// The loop covers all of `a` with no early exit, so the time taken does not tell where the first
// difference lies. Differences are only ORed in: comparing "ab" with "abc" starts diff at 1 for
// the lengths, and the matching letters cannot clear it.
bool equal_constant_time(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

}  // namespace

// A non-empty environment value is used exactly as given; otherwise 16 random bytes become 32 hex
// digits. Throws when no random bytes can be had, so no bridge starts with a guessable token.
std::string make_token() {
  if (auto t = platform::env("EKRANOLOG_TOKEN"); t && !t->empty()) return *t;
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes, sizeof bytes)) throw std::runtime_error("no random source");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The search needs this exact tag text. If index.html spells it differently, the bridge script
// lands at the end of the page, after the page's own scripts.
std::string inject_bridge(std::string_view index_html) {
  std::string page(index_html);
  const std::string tag = "<script src=\"app.js\"></script>";
  const auto at = page.find(tag);
  const std::string bridge = "<script src=\"http-bridge.js\"></script>";
  if (at == std::string::npos) {
    page += bridge;
  } else {
    page.insert(at, bridge);
  }
  return page;
}

struct HttpBridge::Impl {
  AppState& state;
  ServeOptions opts;
  httplib::Server server;
  int port = 0;
  std::string bridge_script;
  // Commands run one at a time, to completion, as in the desktop window.
  std::mutex dispatch_mutex;

  // Pushed events, numbered, for the page's long poll of POST /events. A few recent ones
  // are kept so a page between two polls misses nothing.
  static constexpr std::size_t kKeptEvents = 16;
  static constexpr std::chrono::seconds kPollHold{25};
  std::mutex events_mutex;
  std::condition_variable events_arrived;
  std::deque<std::pair<uint64_t, std::string>> events;  // guarded by events_mutex
  uint64_t last_event = 0;                              // guarded by events_mutex
  bool closing = false;                                 // guarded by events_mutex
  uint64_t subscription = 0;

  // The callback captures `this`, so the object must stay in place until the destructor
  // unsubscribes. Numbers start at 1, which lets a page that has seen nothing ask with after = 0.
  Impl(AppState& s, ServeOptions o) : state(s), opts(std::move(o)) {
    subscription = state.events.subscribe([this](const std::string& json) {
      {
        std::lock_guard lock(events_mutex);
        events.emplace_back(++last_event, json);
        if (events.size() > kKeptEvents) events.pop_front();
      }
      events_arrived.notify_all();
    });
  }
  ~Impl() { state.events.unsubscribe(subscription); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The flag is set under the mutex so that a poll which has just tested its condition, but is not
  // yet asleep, cannot miss the wake-up.
  void close_polls() {
    {
      std::lock_guard lock(events_mutex);
      closing = true;
    }
    events_arrived.notify_all();
  }

  // On false the 401 answer is already filled in; the caller just returns.
  bool authorized(const httplib::Request& req, httplib::Response& res) const {
    const auto auth = req.get_header_value("Authorization");
    if (equal_constant_time(auth, "Bearer " + opts.token)) return true;
    res.status = 401;
    res.set_content("unauthorized", "text/plain");
    return false;
  }

  // Body {"after": N}: answers {"last": M, "events": [...]} with the events numbered above
  // N, waiting for one up to kPollHold. Without N (a page just loaded) it answers at once
  // with no events, so old ones are not shown again.
  void handle_events(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so it
    // is treated like a body without N.
    const auto body = nlohmann::json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    std::optional<uint64_t> after;
    if (body.is_object() && body.contains("after") && body["after"].is_number_unsigned())
      after = body["after"].get<uint64_t>();
    std::unique_lock lock(events_mutex);
    // A number from before a restart of the server counts as nothing seen.
    if (after && *after <= last_event)
      events_arrived.wait_for(lock, kPollHold, [&] { return closing || last_event > *after; });
    std::string list;
    // With last_event at 20 and N at 18, events 19 and 20 are sent. After a timeout the list is
    // empty and `last` still equals N, so the page can simply ask again.
    if (after && *after <= last_event) {
      for (const auto& [n, json] : events) {
        if (n <= *after) continue;
        list += (list.empty() ? "" : ",") + json;
      }
    }
    res.set_content(fmt::format(R"({{"last":{},"events":[{}]}})", last_event, list),
                    "application/json");
    res.set_header("Cache-Control", "no-store");
  }

  bool host_allowed(const httplib::Request& req) const {
    const auto host = req.get_header_value("Host");
    const auto p = std::to_string(port);
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (req.has_header("Origin")) {
      const auto origin = req.get_header_value("Origin");
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    }
    return true;
  }

  [[nodiscard]] std::expected<void, std::string> setup() {
    auto script = page_bridge_script("/http-bridge.js");
    if (!script) return std::unexpected(script.error());
    bridge_script = std::move(*script);
    server.set_payload_max_length(kMaxBody);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!host_allowed(req)) {
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // No token is asked for here: it travels in the URL fragment, which browsers do not send. The
    // branches test the path of the file found, not the one requested, so any path that resolves
    // to the index gets the bridge script too.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      const auto& f = embedded::lookup(req.path);
      if (f.path == "/index.html") {
        res.set_content(inject_bridge(f.bytes), "text/html; charset=utf-8");
      } else if (f.path == "/http-bridge.js") {
        res.set_content(bridge_script, std::string(embedded::content_type(f.path)));
      } else {
        res.set_content(std::string(f.bytes), std::string(embedded::content_type(f.path)));
      }
      res.set_header("Cache-Control", "no-store");
    });
    server.Post(R"(/invoke/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      handle_invoke(req, res);
    });
    server.Post("/events", [this](const httplib::Request& req, httplib::Response& res) {
      handle_events(req, res);
    });
    return {};
  }

  // An empty body means no arguments. An unknown command gives 404, a failed one 400 with its
  // error text, and a successful one 200 with its JSON.
  void handle_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req, res)) return;
    const std::string command = req.matches[1];
    nlohmann::json args = nlohmann::json::object();
    if (!req.body.empty()) {
      args = nlohmann::json::parse(req.body, nullptr, false);
      if (args.is_discarded() || !args.is_object()) {
        res.status = 400;
        res.set_content(
            fmt::format("invalid args for command `{}`: expected a JSON object", command),
            "text/plain; charset=utf-8");
        return;
      }
    }
    // Declared outside the block so the lock is released before the response is written.
    std::optional<bridge::Answer> answer;
    {
      std::lock_guard lock(dispatch_mutex);
      answer = bridge::dispatch(state, command, args);
    }
    if (!answer) {
      res.status = 404;
      res.set_content(bridge::unknown_command_text(command), "text/plain; charset=utf-8");
      return;
    }
    if (answer->ok) {
      res.status = 200;
      res.set_content(answer->body, "application/json");
    } else {
      res.status = 400;
      res.set_content(answer->body, "text/plain; charset=utf-8");
    }
  }
};

HttpBridge::HttpBridge(AppState& state, ServeOptions opts)
    : impl_(std::make_unique<Impl>(state, std::move(opts))) {
  if (impl_->opts.token.empty()) impl_->opts.token = make_token();
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
HttpBridge::~HttpBridge() = default;

// Both ways of binding report failure as a port of zero or below. The port is stored before run()
// starts serving, as host_allowed() compares against it.
std::expected<void, std::string> HttpBridge::bind() {
  if (auto r = impl_->setup(); !r) return r;
  if (impl_->opts.port == 0) {
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", impl_->opts.port)) {
    impl_->port = impl_->opts.port;
  } else {
    impl_->port = -1;
  }
  if (impl_->port <= 0)
    return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{}", impl_->opts.port));
  return {};
}

int HttpBridge::port() const { return impl_->port; }

std::string HttpBridge::url() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->opts.token);
}

void HttpBridge::run() { impl_->server.listen_after_bind(); }

// Polls are released first; a waiting one would otherwise occupy its server thread for up to 25
// seconds and delay the return of run().
void HttpBridge::stop() {
  impl_->close_polls();
  impl_->server.stop();
}

}  // namespace ekr::shell
