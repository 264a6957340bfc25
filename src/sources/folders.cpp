/*
 * Works out the default folder for recordings and lets the user pick another. pick_folder asks the
 * installed chooser or, without one, runs a zenity or PowerShell command and turns its output into
 * a FolderChoice. An empty choice means cancelled and is kept apart from an error until
 * pick_folder turns both into error texts. The installed chooser is the only shared state, guarded
 * by a mutex.
 */
#include "sources/folders.hpp"

#include <mutex>
#include <utility>

#include "platform/process.hpp"
#include "platform/session.hpp"
#include "text/text.hpp"

namespace ekr::sources {

std::string windows_default_output_dir(const std::optional<std::string>& userprofile) {
  if (userprofile) return *userprofile + "\\Videos\\Ekranolog";
  return "C:\\Videos\\Ekranolog";
}

std::string linux_default_output_dir(const std::optional<std::string>& home) {
  // A name the page cannot show would come back changed and send recordings elsewhere.
  if (home && !home->empty() && text::is_valid_utf8(*home)) return *home + "/Videos/Ekranolog";
  // Without a usable home folder the recordings still need a place the user can find.
  return "/tmp/Videos/Ekranolog";
}

std::string get_default_output_dir() {
  return platform::desktop_conventions() == platform::DesktopConventions::Windows
             ? windows_default_output_dir(platform::home_folder())
             : linux_default_output_dir(platform::home_folder());
}

std::string expand_typed_folder(const std::string& folder) {
  if (platform::desktop_conventions() == platform::DesktopConventions::Windows) return folder;
  return expand_home_prefix(folder, platform::home_folder());
}

std::string escape_powershell_single_quoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    // Inside PowerShell single quotes a doubled apostrophe stands for one: "D:\Ola's" goes in as
    // "D:\Ola''s".
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string powershell_folder_script(const std::string& current) {
  // The borderless, zero-sized form far off the screen exists to own the dialog: being topmost, it
  // keeps the dialog above other windows. It must be shown before ShowDialog and closed after it.
  // The script's only output is the chosen path, or an empty line when cancelled.
  return "Add-Type -AssemblyName System.Windows.Forms; $f = New-Object "
         "System.Windows.Forms.FolderBrowserDialog; $f.Description = 'Wybierz folder zapisu "
         "nagrań'; $f.SelectedPath = '" +
         escape_powershell_single_quoted(current) +
         "'; $w = New-Object System.Windows.Forms.Form; $w.TopMost = $true; $w.MinimizeBox = "
         "$false; $w.MaximizeBox = $false; $w.Width = 0; $w.Height = 0; $w.FormBorderStyle = "
         "'None'; $w.StartPosition = 'Manual'; $w.Location = New-Object "
         "System.Drawing.Point(-9999,-9999); $w.Show(); if ($f.ShowDialog($w) -eq 'OK') { "
         "$f.SelectedPath } else { '' }; $w.Close()";
}

platform::Command powershell_folder_command(const std::string& current) {
  platform::Command cmd = platform::hidden_command("powershell");
  // Without -NoProfile the user's profile script would run first, and anything it printed would be
  // read as part of the path.
  cmd.args = {"-NoProfile", "-Command", powershell_folder_script(current)};
  return cmd;
}

platform::Command zenity_folder_command(const std::string& title, const std::string& current) {
  platform::Command cmd = platform::hidden_command("zenity");
  cmd.args = {"--file-selection", "--directory", "--title=" + title};
  // The trailing slash makes zenity open inside the folder rather than select it in its parent.
  if (!current.empty()) cmd.args.push_back("--filename=" + current + "/");
  return cmd;
}

FolderChoice parse_zenity_folder(const platform::CapturedOutput& run) {
  FolderChoice choice;
  // Any nonzero exit reads as cancelled, whatever was printed.
  if (run.exit_code != 0) return choice;
  std::string_view out = run.stdout_bytes;
  // Only the line ending zenity adds is removed. A full trim would damage a Linux folder name that
  // really ends in a blank, such as "/home/ola/film ".
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.ends_with('\r')) out.remove_suffix(1);
  choice.chosen = text::decode_lossy(out);
  return choice;
}

FolderChoice parse_powershell_folder(const platform::CapturedOutput& run) {
  // Cancelling prints just a line ending, which the trim reduces to the empty choice. The exit
  // code plays no part here.
  return FolderChoice{text::trim(text::decode_lossy(run.stdout_bytes))};
}

namespace {
std::mutex g_chooser_mutex;
FolderChooser g_chooser;

std::expected<FolderChoice, std::string> run_system_chooser(const std::string& title,
                                                            const std::string& current) {
  const bool windows = platform::desktop_conventions() == platform::DesktopConventions::Windows;
  const auto cmd =
      windows ? powershell_folder_command(current) : zenity_folder_command(title, current);
  auto run = platform::run_to_completion(cmd, true, false);
  // Only a failed run becomes an error; pick_folder puts its own text in front of this message.
  if (!run) return std::unexpected(run.error().message);
  return windows ? parse_powershell_folder(*run) : parse_zenity_folder(*run);
}
}  // namespace

void set_folder_chooser(FolderChooser chooser) {
  std::lock_guard lock(g_chooser_mutex);
  g_chooser = std::move(chooser);
}

std::expected<std::string, std::string> pick_folder(const std::string& current) {
  FolderChooser chooser;
  {
    std::lock_guard lock(g_chooser_mutex);
    // The chooser is copied under the lock and called outside it. A dialog may stay open for
    // minutes, and holding the mutex that long would block set_folder_chooser, or deadlock if the
    // chooser called it. Replacing the chooser meanwhile leaves the open dialog's copy alone.
    chooser = g_chooser;
  }
  const char* title = "Wybierz folder zapisu nagrań";
  auto choice = chooser ? chooser(title, current) : run_system_chooser(title, current);
  if (!choice) return std::unexpected("Nie można otworzyć dialogu: " + choice.error());
  // Cancelling travels on the error side, so a returned folder is never empty.
  if (choice->chosen.empty()) return std::unexpected("Anulowano");
  // Whatever chooser answered, the page gets text it can show.
  return text::decode_lossy(choice->chosen);
}

std::string expand_home_prefix(const std::string& folder, const std::optional<std::string>& home) {
  if (!home || home->empty()) return folder;
  if (folder == "~") return *home;
  // Dropping only the "~" keeps the slash: "~/Filmy" with home "/home/ola" gives
  // "/home/ola/Filmy". A form like "~ola/Filmy" matches neither test and stays as typed.
  if (folder.starts_with("~/")) return *home + folder.substr(1);
  return folder;
}

}  // namespace ekr::sources
