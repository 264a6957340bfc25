#include "shell/http/serve.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/process_wide.hpp"
#include "shell/desktop_app.hpp"

namespace ekr::shell {

namespace {

// The browser's desktop: no window and no tray; the bridge is its loop.
class ServeHost final : public DesktopHost {
 public:
  explicit ServeHost(ServeOptions opts) : opts_(std::move(opts)) {}
  ServeHost(const ServeHost&) = delete;
  ServeHost& operator=(const ServeHost&) = delete;

  int run() { return app_.run(); }

  std::expected<void, std::string> open() override {
    bridge_ = std::make_unique<HttpBridge>(app_.state(), opts_);
    if (auto r = bridge_->bind(); !r) return r;
    std::printf("%s\n", bridge_->url().c_str());
    std::fflush(stdout);
    return {};
  }

  void run_loop() override {
    std::thread stopper([bridge = bridge_.get()] {
      platform::wait_for_termination_signal();
      bridge->stop();
    });
    bridge_->run();
    platform::request_termination();  // wakes the stopper if the server ended by itself
    stopper.join();
  }

  void stop_loop(int) override {
    if (bridge_) bridge_->stop();
  }

  void take_down() override { bridge_.reset(); }

  void report_failed_start(const std::string& text) override {
    std::fprintf(stderr, "Ekranolog: %s\n", text.c_str());
  }

 private:
  // First: the state outlives the bridge that serves it.
  DesktopApp app_{*this};
  ServeOptions opts_;
  std::unique_ptr<HttpBridge> bridge_;
};

}  // namespace

std::optional<ServeOptions> parse_serve_args(int argc, char** argv) {
  ServeOptions opts;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return std::nullopt;
      opts.port = static_cast<int>(p);
    } else {
      return std::nullopt;
    }
  }
  return opts;
}

int run_serve(ServeOptions opts) {
  // Before any thread starts, so that every thread leaves the signals to the one waiting.
  platform::block_termination_signals();
  ServeHost host(std::move(opts));
  return host.run();
}

}  // namespace ekr::shell
