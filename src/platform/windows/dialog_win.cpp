// The folder chooser: Windows Forms' folder browser, shown by a PowerShell child so that
// no window toolkit is needed in our process.
#include <utility>

#include "platform/dialog.hpp"
#include "platform/process.hpp"
#include "sources/folders.hpp"
#include "sources/text.hpp"

namespace ekr::platform {

namespace {
std::expected<FolderChoice, std::string> powershell_choose_folder(const std::string& current) {
  Command cmd = hidden_command("powershell");
  cmd.args = {"-NoProfile", "-Command", sources::powershell_folder_script(current)};
  auto run = run_to_completion(cmd, true, false);
  if (!run) return std::unexpected(run.error().message);
  return FolderChoice{text::trim(text::decode_lossy(run->stdout_bytes))};
}
}  // namespace

// The title is part of the script itself on Windows.
std::expected<FolderChoice, std::string> choose_folder(const std::string&,
                                                       const std::string& current) {
  return powershell_choose_folder(current);
}

}  // namespace ekr::platform
