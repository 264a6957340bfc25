#pragma once

namespace ekr::platform {

// Which FFmpeg vocabulary this platform speaks: gdigrab, dshow and a named pipe on Windows;
// x11grab, pulse and a FIFO on Linux; on a Wayland session the picture comes instead from a
// screen cast the desktop grants (raw frames through a FIFO), sound as on X11. A command asks
// once where it begins (a recording's start, the preview, the region's drawing, the window
// list) and passes the answer down; a recording keeps its answer for every part.
enum class CaptureApi { Gdigrab, X11grab, PipeWire };
CaptureApi capture_api();

}  // namespace ekr::platform
