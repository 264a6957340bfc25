#pragma once
// How a feed gets each new pipe it writes into: its reader (FFmpeg) decides the name, so the
// caller names and creates it; the error is the system's reason.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/pipe.hpp"

namespace ekr {

using PipeMaker =
    std::function<std::expected<std::unique_ptr<platform::PipeServer>, std::string>()>;

}  // namespace ekr
