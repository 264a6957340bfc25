#pragma once
#include <expected>
#include <string>

namespace ekr::platform {

struct FolderChoice {
  std::string chosen;  // empty when cancelled
};
// Shows a folder chooser titled title preselecting current. The error is the system's text
// when no chooser could be started.
[[nodiscard]] std::expected<FolderChoice, std::string> choose_folder(const std::string& title,
                                                                     const std::string& current);

}  // namespace ekr::platform
