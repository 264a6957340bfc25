// Ekranolog: the desktop window by default; `serve` for the local browser bridge.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_wide.hpp"
#include "platform/session.hpp"
#include "shell/http/serve.hpp"
#include "shell/instance_link.hpp"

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
  // The command-line uses print where they were started from, also from the windowed
  // Windows program; the window's own start never takes over its starter's console.
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    ekr::platform::use_parent_console();
    auto opts = ekr::shell::parse_serve_args(argc, argv);
    return opts ? ekr::shell::run_serve(std::move(*opts)) : usage();
  }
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
    if (auto c = ekr::shell::instance_option(argv[1])) {
      ekr::platform::use_parent_console();
      return ekr::shell::run_instance_request(*c, stdout, stderr);
    }
  }
  if (argc >= 2) {
    ekr::platform::use_parent_console();
    return usage();
  }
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
