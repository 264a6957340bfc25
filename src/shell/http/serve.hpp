#pragma once
// `ekranolog serve`: the page for a browser on this computer, over the loopback bridge.
#include <optional>

#include "shell/http/http_server.hpp"

namespace ekr::shell {

// The options after argv[1] "serve" (`--port N`); nullopt when they are not understood.
std::optional<ServeOptions> parse_serve_args(int argc, char** argv);
// Serves until a termination request, then finishes a running recording so its file is
// playable. Returns the process exit code.
int run_serve(ServeOptions opts);

}  // namespace ekr::shell
