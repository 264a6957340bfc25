// Ekranolog: the desktop window by default; `serve` for the local browser bridge.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/logger.hpp"
#include "platform/system.hpp"
#include "recording/controller.hpp"
#include "shell/http/http_server.hpp"
#include "sources/ffmpeg.hpp"

#ifdef EKRANOLOG_HAVE_DESKTOP
#include "shell/desktop.hpp"
#endif

namespace {

int usage() {
  std::fprintf(stderr,
               "Użycie: ekranolog            okno aplikacji\n"
               "        ekranolog serve [--port N]   strona w przeglądarce (127.0.0.1)\n");
  return 2;
}

int serve(int argc, char** argv) {
  ekr::shell::ServeOptions opts;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
      opts.port = static_cast<int>(p);
    } else {
      return usage();
    }
  }
  ekr::platform::block_termination_signals();
  ekr::AppState state;
  auto log_dir = ekr::platform::app_log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "Ekranolog: nie można ustalić folderu logów: %s\n",
                 log_dir.error().c_str());
    return 1;
  }
  if (auto r = ekr::log::install(*log_dir); !r) {
    std::fprintf(stderr, "Ekranolog: nie można uruchomić logowania: %s\n", r.error().c_str());
    return 1;
  }
  state.encoders.start_background(ekr::sources::ffmpeg_path());
  ekr::shell::HttpBridge bridge(state, opts);
  if (auto r = bridge.bind(); !r) {
    std::fprintf(stderr, "Ekranolog: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("%s\n", bridge.url().c_str());
  std::fflush(stdout);
  std::thread stopper([&bridge] {
    ekr::platform::wait_for_termination_signal();
    bridge.stop();
  });
  bridge.run();
  ekr::platform::request_termination();  // wakes the stopper if the server ended by itself
  stopper.join();
  // Finish a running recording so its file is playable.
  ekr::stop_all_for_exit(state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ekr::platform::prepare_process();
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  // Lets scripts ask whether this build has the desktop window.
  if (argc == 2 && std::strcmp(argv[1], "--has-window") == 0) {
#ifdef EKRANOLOG_HAVE_DESKTOP
    return 0;
#else
    return 1;
#endif
  }
  if (argc >= 2) return usage();
#ifdef EKRANOLOG_HAVE_DESKTOP
  return ekr::shell::run_desktop(argc, argv);
#else
  std::fprintf(stderr,
               "Ekranolog: ta kompilacja nie ma okna aplikacji; uruchom `ekranolog serve`.\n");
  return 1;
#endif
}
