#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace ekr::sources {

// USERPROFILE + "\Videos\Ekranolog", or the fixed fallback.
std::string windows_default_output_dir(const std::optional<std::string>& userprofile);
// HOME + "/Videos/Ekranolog", with a fallback when HOME is unset or not UTF-8.
std::string linux_default_output_dir(const std::optional<std::string>& home);
// The command: this platform's default folder.
std::string get_default_output_dir();

// A typed "~" or "~/…" as the shell reads it; other folders unchanged.
std::string expand_home_prefix(const std::string& folder, const std::optional<std::string>& home);
// A folder the user typed, as this platform's shells read it ("~/" is home on Linux only).
std::string expand_typed_folder(const std::string& folder);

struct FolderChoice {
  std::string chosen;  // empty when cancelled
};

// The stand-alone choosers run as their own processes, so choosing works without any
// toolkit in ours (the browser bridge) and blocks only the calling thread: zenity on Linux,
// Windows Forms' folder browser through PowerShell on Windows.
std::string escape_powershell_single_quoted(const std::string& s);
std::string powershell_folder_script(const std::string& current);
platform::Command powershell_folder_command(const std::string& current);
// The title is part of the script on Windows, so only zenity is given one.
platform::Command zenity_folder_command(const std::string& title, const std::string& current);
// What the chooser printed, as text the page can show; cancelled is an empty choice.
FolderChoice parse_zenity_folder(const platform::CapturedOutput& run);
FolderChoice parse_powershell_folder(const platform::CapturedOutput& run);
// A desktop shell with a native chooser of its own installs it here and pick_folder uses
// it; an empty function puts the platform's stand-alone chooser back.
using FolderChooser = std::function<std::expected<FolderChoice, std::string>(
    const std::string& title, const std::string& current)>;
void set_folder_chooser(FolderChooser chooser);

// The command: the chosen folder, "Anulowano", or "Nie można otworzyć dialogu: {}".
[[nodiscard]] std::expected<std::string, std::string> pick_folder(const std::string& current);

}  // namespace ekr::sources
