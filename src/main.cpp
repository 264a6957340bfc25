// Ekranolog: the desktop window by default; `serve` for the local browser bridge.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/logger.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_wide.hpp"
#include "platform/session.hpp"
#include "recording/app_state.hpp"
#include "recording/controller.hpp"
#include "shell/http/http_server.hpp"
#include "shell/instance_link.hpp"
#include "sources/ffmpeg.hpp"

#ifdef EKRANOLOG_HAVE_DESKTOP
#include "shell/desktop.hpp"
#endif

namespace {

int usage() {
  std::fprintf(stderr,
               "Użycie: ekranolog            okno aplikacji\n"
               "        ekranolog serve [--port N]   strona w przeglądarce (127.0.0.1)\n"
               "        ekranolog --toggle    rozpocznij albo zatrzymaj nagrywanie\n"
               "        ekranolog --pause     wstrzymaj albo wznów nagrywanie\n"
               "        ekranolog --stop      zatrzymaj nagrywanie\n"
               "        ekranolog --show      pokaż okno\n");
  return ekr::shell::kExitUsage;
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
  ekr::start_recovery(state);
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

#ifdef EKRANOLOG_WINDOW_PROGRAM
// The window is a program of its own beside this one: WebKitGTK and everything it pulls in
// would otherwise be loaded into `serve` too, some 40 MB resident for nothing.
std::string window_program() {
  const auto self = ekr::platform::executable_path();
  if (!self) return EKRANOLOG_WINDOW_PROGRAM;
  const auto slash = self->rfind('/');
  return slash == std::string::npos ? std::string(EKRANOLOG_WINDOW_PROGRAM)
                                    : self->substr(0, slash + 1) + EKRANOLOG_WINDOW_PROGRAM;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ekr::platform::prepare_process();
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  // Lets scripts ask whether this build has the desktop window.
  if (argc == 2 && std::strcmp(argv[1], "--has-window") == 0) {
#if defined(EKRANOLOG_HAVE_DESKTOP)
    return 0;
#elif defined(EKRANOLOG_WINDOW_PROGRAM)
    return ekr::platform::path_exists(window_program()) ? 0 : 1;
#else
    return 1;
#endif
  }
  // Requests to the running desktop program; they need neither a display nor the window.
  if (argc == 2) {
    if (auto c = ekr::shell::instance_option(argv[1]))
      return ekr::shell::run_instance_request(*c, stdout, stderr);
  }
  if (argc >= 2) return usage();
#if defined(EKRANOLOG_HAVE_DESKTOP)
  return ekr::shell::run_desktop(argc, argv);
#elif defined(EKRANOLOG_WINDOW_PROGRAM)
  // Same process id, arguments and environment: to whoever started us, this is still us.
  const std::string window = window_program();
  const std::string why = ekr::platform::replace_process(window, argv);
  std::fprintf(stderr, "Ekranolog: nie można uruchomić okna aplikacji (%s): %s\n", window.c_str(),
               why.c_str());
  return 1;
#else
  std::fprintf(stderr,
               "Ekranolog: ta kompilacja nie ma okna aplikacji; uruchom `ekranolog serve`.\n");
  return 1;
#endif
}
