// The folder chooser: Windows Forms' folder browser, shown by a PowerShell child so that
// no window toolkit is needed in our process.
#include <mutex>
#include <utility>

#include "platform/dialog.hpp"
#include "platform/process.hpp"
#include "sources/folders.hpp"
#include "sources/text.hpp"

namespace ekr::platform {

namespace {
std::mutex g_chooser_mutex;
FolderChooser g_chooser;

std::expected<FolderChoice, std::string> powershell_choose_folder(const std::string& current) {
  Command cmd = hidden_command("powershell");
  cmd.args = {"-NoProfile", "-Command", sources::powershell_folder_script(current)};
  auto run = run_to_completion(cmd, true, false);
  if (!run) return std::unexpected(run.error().message);
  return FolderChoice{text::trim(text::decode_lossy(run->stdout_bytes))};
}
}  // namespace

void set_folder_chooser(FolderChooser chooser) {
  std::lock_guard lock(g_chooser_mutex);
  g_chooser = std::move(chooser);
}

// The title is part of the script itself on Windows.
std::expected<FolderChoice, std::string> choose_folder(const std::string& title,
                                                       const std::string& current) {
  FolderChooser chooser;
  {
    std::lock_guard lock(g_chooser_mutex);
    chooser = g_chooser;
  }
  if (chooser) return chooser(title, current);
  return powershell_choose_folder(current);
}

}  // namespace ekr::platform
