#pragma once
#include <expected>
#include <functional>
#include <string>

namespace ekr::platform {

struct FolderChoice {
  std::string chosen;  // empty when cancelled
};
// Shows a folder chooser titled title preselecting current. The error is the system's text
// when no chooser could be started.
[[nodiscard]] std::expected<FolderChoice, std::string> choose_folder(const std::string& title,
                                                                     const std::string& current);

// A desktop shell with a native chooser of its own installs it here and choose_folder uses
// it; an empty function puts the platform's stand-alone chooser back.
using FolderChooser = std::function<std::expected<FolderChoice, std::string>(
    const std::string& title, const std::string& current)>;
void set_folder_chooser(FolderChooser chooser);

}  // namespace ekr::platform
