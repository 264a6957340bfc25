#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "recording/app_state.hpp"

namespace ekr::shell {

struct ServeOptions {
  int port = 0;       // 0: any free port
  std::string token;  // empty: a fresh random one
};

class HttpBridge {
 public:
  HttpBridge(AppState& state, ServeOptions opts);
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Binds 127.0.0.1; the error names what failed.
  [[nodiscard]] std::expected<void, std::string> bind();
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string url() const;
  // Serves until stop() is called from another thread.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Random 128-bit token as hex, or EKRANOLOG_TOKEN when set.
std::string make_token();
// The page with the browser bridge script placed before the page script.
std::string inject_bridge(std::string_view index_html);

}  // namespace ekr::shell
