#include <utility>

#include "platform/dialog.hpp"
#include "platform/process.hpp"
#include "sources/text.hpp"

namespace ekr::platform {

namespace {
// zenity runs as its own process, so the chooser works without any toolkit in ours (the
// browser bridge) and blocks only the calling thread.
std::expected<FolderChoice, std::string> zenity_choose_folder(const std::string& title,
                                                              const std::string& current) {
  Command cmd = hidden_command("zenity");
  cmd.args = {"--file-selection", "--directory", "--title=" + title};
  // The trailing slash makes zenity open inside the folder rather than select it in its parent.
  if (!current.empty()) cmd.args.push_back("--filename=" + current + "/");
  auto run = run_to_completion(cmd, true, false);
  if (!run) return std::unexpected(run.error().message);
  FolderChoice choice;
  if (run->exit_code != 0) return choice;
  std::string_view out = run->stdout_bytes;
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.ends_with('\r')) out.remove_suffix(1);
  choice.chosen = text::decode_lossy(out);
  return choice;
}
}  // namespace

std::expected<FolderChoice, std::string> choose_folder(const std::string& title,
                                                       const std::string& current) {
  return zenity_choose_folder(title, current);
}

}  // namespace ekr::platform
