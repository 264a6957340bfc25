#pragma once

namespace ekr::platform {

// Which FFmpeg vocabulary this platform speaks: gdigrab, dshow and a named pipe on Windows;
// x11grab, pulse and a FIFO on Linux. A command asks once and passes the answer down.
enum class CaptureApi { Gdigrab, X11grab };
CaptureApi capture_api();

}  // namespace ekr::platform
