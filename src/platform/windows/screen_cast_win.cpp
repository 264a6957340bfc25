// Windows grabs the screen through FFmpeg's own inputs; no desktop grants casts here.
#include "platform/screen_cast.hpp"

namespace ekr::platform {

std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(const ScreenCastRequest&) {
  return std::unexpected(std::string("udostępnianie ekranu przez portal nie istnieje w Windows"));
}

}  // namespace ekr::platform
