#pragma once

namespace ekr::shell {

// The desktop program: one window showing the embedded page, a tray icon that brings it
// back and quits. Returns the process exit code (0 after "Zamknij", non-zero when the
// desktop could not start or the page's renderer died).
int run_desktop(int argc, char** argv);

}  // namespace ekr::shell
