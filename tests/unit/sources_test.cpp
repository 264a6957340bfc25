/*
 * Checks how raw platform data turns into what a user picks from or is shown: monitor records,
 * window lists, encoded preview data and save folders. The tests are tables of hand-made input
 * passed to plain functions, so no screen, FFmpeg or dialog is needed. For the folder chooser,
 * building the command and reading its answer are tested apart, the latter with made-up program
 * results. Many results are compared character for character, because other programs read them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recording/preview.hpp"
#include "sources/folders.hpp"
#include "sources/monitors.hpp"
#include "sources/window_list.hpp"

namespace ekr::sources {
namespace {

using platform::RawMonitor;
using platform::RawMonitorList;
using Strings = std::vector<std::string>;

// ---- monitors ----

TEST(MonitorLabel, StripsPrefixesAndNumbersGeneratedLabelsByPosition) {
  // index counts from zero and the label from one, so index 0 gives "Monitor 1".
  struct Case {
    std::optional<std::string> name;
    std::size_t index;
    std::string label;
  };
  // Prefixes are stripped repeatedly, and what remains decides: empty or starting with upper-case
  // DISPLAY gives a numbered label, anything else stays as it is. For the DISPLAY9 row both kinds
  // of prefix go, and index 5 gives "Monitor 6"; the 9 plays no part.
  const Case cases[] = {
      {R"(\\.\DISPLAY1)", 0, "Monitor 1"},
      // The digit in the name does not count: DISPLAY2 reported first is monitor 1.
      {R"(\\.\DISPLAY2)", 0, "Monitor 1"},
      {R"(\\.\DISPLAY1)", 1, "Monitor 2"},
      {R"(\\.\\\.\ABC)", 0, "ABC"},
      {R"(\\?\DISPLAY4)", 0, "Monitor 1"},
      {R"(\\?\\\?\GENERIC)", 2, "GENERIC"},
      // "\\.\" is stripped before "\\?\", never after it.
      {R"(\\?\\\.\X)", 0, R"(\\.\X)"},
      {R"(\\.\\\?\DISPLAY9)", 5, "Monitor 6"},
      {"DISPLAY", 0, "Monitor 1"},
      {"display1", 0, "display1"},
      {"HDMI-1", 3, "HDMI-1"},
      {"", 2, "Monitor 3"},
      {R"(\\.\)", 0, "Monitor 1"},
      {std::nullopt, 9, "Monitor 10"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(monitor_label(c.name, c.index), c.label) << c.name.value_or("(none)");
}

// Size comes before position in the arguments. A null name leaves device_name unassigned, for a
// monitor the system gave no name.
RawMonitor raw(const char* name, uint32_t w, uint32_t h, int32_t x, int32_t y, double scale = 1.0) {
  RawMonitor m;
  if (name) m.device_name = name;
  m.width = w;
  m.height = h;
  m.x = x;
  m.y = y;
  m.scale = scale;
  return m;
}

TEST(MonitorInfos, OneMonitorAnswersTheDocumentedRecord) {
  RawMonitorList list{{raw(R"(\\.\DISPLAY1)", 1920, 1080, 0, 0)}, {{0, 0}}};
  // ordered_json keeps keys in the order they were added, so the dumped text also fixes the order
  // of the fields. A plain json object would sort them.
  auto json = nlohmann::ordered_json::array();
  for (const auto& m : monitor_infos(list)) json.push_back(to_json(m));
  EXPECT_EQ(json.dump(), R"([{"id":0,"label":"Monitor 1","width":1920,"height":1080,"x":0,"y":0,)"
                         R"("scale":1.0,"primary":true}])");
}

TEST(MonitorInfos, PrimaryIsMatchedByOrigin) {
  struct Case {
    const char* what;
    std::optional<RawMonitorList> list;
    std::vector<bool> primary;
  };
  // The second part of each list is the primary monitor's corner. Every monitor at that corner is
  // marked, as with mirrored screens. With no corner known the first one is marked, even though B
  // sits at (0, 0) in that row. An unreadable list gives no monitors, just like an empty one.
  const Case cases[] = {
      {"primary reported second",
       RawMonitorList{{raw("A", 1280, 1024, -1280, 0), raw("B", 1920, 1080, 0, 0)}, {{0, 0}}},
       {false, true}},
      {"two monitors at the primary's corner",
       RawMonitorList{
           {raw("A", 1920, 1080, 0, 0), raw("B", 1280, 720, 0, 0), raw("C", 800, 600, 1920, 0)},
           {{0, 0}}},
       {true, true, false}},
      {"no primary known: the first only",
       RawMonitorList{{raw("A", 800, 600, 800, 0), raw("B", 800, 600, 0, 0)}, std::nullopt},
       {true, false}},
      {"no monitors", RawMonitorList{}, {}},
      {"list unreadable", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto infos = monitor_infos(c.list);
    std::vector<bool> primary;
    for (std::size_t i = 0; i < infos.size(); ++i) {
      // The id is the position in the system's list, so the primary monitor does not move to the
      // front.
      EXPECT_EQ(infos[i].id, i) << c.what;
      primary.push_back(infos[i].primary);
    }
    EXPECT_EQ(primary, c.primary) << c.what;
  }
}

TEST(MonitorInfos, CopiesGeometryAndScale) {
  // The second monitor combines the hard parts: no name, a negative position on both axes and a
  // scale that is not whole. 1.5 has an exact binary form, so it prints as written.
  RawMonitorList list{{raw("B", 1920, 1080, 0, 0), raw(nullptr, 1280, 1024, -1280, -200, 1.5)},
                      {{0, 0}}};
  const auto infos = monitor_infos(list);
  // Stops the test here if the count is wrong, since infos[1] below would otherwise reach past the
  // end.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(to_json(infos[1]).dump(),
            R"({"id":1,"label":"Monitor 2","width":1280,"height":1024,"x":-1280,"y":-200,)"
            R"("scale":1.5,"primary":false})");
}

// ---- windows ----

TEST(GdigrabWindowTitles, TakesTheFirstQuotedTextOfGdigrabLines) {
  struct Case {
    const char* what;
    std::string text;
    Strings titles;
  };
  // A title runs from the first quote to the next one on the same line. That is why the later "x"
  // is dropped while the blanks inside the first pair stay. Lines from other devices, and an
  // unclosed quote, give nothing.
  const Case cases[] = {
      {"leading spaces", "   [gdigrab @ 0000] \"Kalkulator\"\n", {"Kalkulator"}},
      {"desktop is not a window", "[gdigrab @ 0000] \"desktop\"\n", {}},
      {"single quote", "[gdigrab @ 0000] \"Kalkulator\n", {}},
      {"empty title", "[gdigrab @ 0000] \"\"\n", {}},
      {"other device", "[dshow @ 0000] \"Mikrofon\"\n", {}},
      {"case matters", "[GDIGRAB @ 0000] \"Okno\"\n", {}},
      {"duplicates kept", "[gdigrab] \"A\"\n[gdigrab] \"A\"\n", {"A", "A"}},
      {"inside of quotes untouched",
       "[gdigrab] \" Bez tytułu — Notatnik \" \"x\"",
       {" Bez tytułu — Notatnik "}},
      {"CRLF like LF", "[gdigrab] \"A\"\r\n[gdigrab] \"B\"\r\n", {"A", "B"}},
      {"final line without LF", "[gdigrab] \"A\"\n[gdigrab] \"B\"", {"A", "B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gdigrab_window_titles(c.text), c.titles) << c.what;
}

TEST(PickableWindows, LeavesOutOwnAndUntitledWindowsKeepingOrder) {
  using platform::RawWindow;
  // Stands for this program's own process number, which is compared with each window's owner.
  constexpr uint32_t kOwn = 4242;
  struct Case {
    const char* what;
    std::vector<RawWindow> raw;
    std::vector<uint64_t> ids;
  };
  // A window is dropped when its title is empty or its owner is known to be this program. In the
  // last row 31 goes by owner and 32 by title, leaving 30, 10, 20 in the order reported, not
  // sorted.
  const Case cases[] = {
      {"none", {}, {}},
      {"own window", {{"Ekranolog", 1, kOwn}}, {}},
      {"untitled", {{"", 2, 7}}, {}},
      {"untitled of unknown owner", {{"", 3, std::nullopt}}, {}},
      // Without _NET_WM_PID the owner is unknown: such a window is someone else's.
      {"unknown owner kept", {{"xterm", 4, std::nullopt}}, {4}},
      {"a blank title is a title", {{" ", 5, 7}}, {5}},
      {"order kept around dropped ones",
       {{"C", 30, 7}, {"own", 31, kOwn}, {"A", 10, std::nullopt}, {"", 32, 7}, {"B", 20, 8}},
       {30, 10, 20}},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> ids;
    for (const auto& w : pickable_windows(c.raw, kOwn)) ids.push_back(w.id);
    EXPECT_EQ(ids, c.ids) << c.what;
  }
}

// ---- preview ----

TEST(Base64, EncodesTheRfc4648Vectors) {
  // One, two and three leftover bytes give two, one and no padding signs. In the last row FF FE 80
  // splits into the six-bit values 63, 63, 58, 0, which are "//6A", and the lone zero byte adds
  // "AA==". Its length is passed explicitly because a string built from the literal alone would
  // stop at that zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // High bytes must not sign-extend into neighbouring characters.
      {std::string("\xff\xfe\x80\x00", 4), "//6AAA=="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
  // No line breaks however long the input.
  EXPECT_EQ(base64_encode(std::string(3000, 'a')).find('\n'), std::string::npos);
}

// ---- folders ----

TEST(Folders, DefaultOutputFolders) {
  EXPECT_EQ(windows_default_output_dir("C:\\Users\\Ala"), "C:\\Users\\Ala\\Videos\\Ekranolog");
  // An empty home is used as given and only a missing one falls back to C:. The fixed tail is
  // simply appended, so a home that already ends in a backslash gets two in a row.
  EXPECT_EQ(windows_default_output_dir(""), "\\Videos\\Ekranolog");
  EXPECT_EQ(windows_default_output_dir("C:\\U\\"), "C:\\U\\\\Videos\\Ekranolog");
  EXPECT_EQ(windows_default_output_dir(std::nullopt), "C:\\Videos\\Ekranolog");
  EXPECT_EQ(linux_default_output_dir("/home/ala"), "/home/ala/Videos/Ekranolog");
  // A home the page could not show falls back like a missing one.
  EXPECT_EQ(linux_default_output_dir("/home/\xff"), "/tmp/Videos/Ekranolog");
  EXPECT_EQ(linux_default_output_dir(std::nullopt), "/tmp/Videos/Ekranolog");
}

TEST(Folders, TypedHomePrefixIsExpanded) {
  // Only a tilde that stands alone or comes right before the first slash is replaced, and nothing
  // else changes: "~/" becomes "/home/ala/" with its slash kept. Without a home the text comes
  // back as typed.
  struct Case {
    std::string typed;
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"~/Videos/Ekranolog", "/home/ala", "/home/ala/Videos/Ekranolog"},
      {"~", "/home/ala", "/home/ala"},
      {"~/", "/home/ala", "/home/ala/"},
      {"~ala/x", "/home/ala", "~ala/x"},  // another user's home is not guessed
      {"/srv/~/x", "/home/ala", "/srv/~/x"},
      {"nagrania", "/home/ala", "nagrania"},
      {"~/x", std::nullopt, "~/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home_prefix(c.typed, c.home), c.want) << c.typed;
}

TEST(Folders, PowershellScriptCarriesTheEscapedCurrentFolder) {
  // Inside a single-quoted PowerShell string a quote is written twice, while backslashes stand for
  // themselves. Without the doubling, the quote in O'Brien would end the string and the rest of
  // the path would be run as script.
  EXPECT_EQ(escape_powershell_single_quoted("C:\\Users\\O'Brien\\Videos"),
            "C:\\Users\\O''Brien\\Videos");
  EXPECT_EQ(escape_powershell_single_quoted("''"), "''''");
  // The script is an external interface: compared whole, character for character.
  const std::string before =
      R"(Add-Type -AssemblyName System.Windows.Forms; $f = New-Object System.Windows.Forms.FolderBrowserDialog; $f.Description = 'Wybierz folder zapisu nagrań'; $f.SelectedPath = ')";
  // The invisible, topmost form far off the screen serves as the dialog's owner, so the dialog
  // opens in front of other windows. Cancelling prints an empty string, which the answer parser
  // below reads as no choice.
  const std::string after =
      R"('; $w = New-Object System.Windows.Forms.Form; $w.TopMost = $true; $w.MinimizeBox = $false; $w.MaximizeBox = $false; $w.Width = 0; $w.Height = 0; $w.FormBorderStyle = 'None'; $w.StartPosition = 'Manual'; $w.Location = New-Object System.Drawing.Point(-9999,-9999); $w.Show(); if ($f.ShowDialog($w) -eq 'OK') { $f.SelectedPath } else { '' }; $w.Close())";
  EXPECT_EQ(powershell_folder_script("C:\\Users\\O'Brien\\Videos"),
            before + "C:\\Users\\O''Brien\\Videos" + after);
  // An empty folder must still leave a complete pair of quotes, or the rest of the script would
  // fall inside the string.
  EXPECT_NE(powershell_folder_script("").find("$f.SelectedPath = ''; $w"), std::string::npos);
}

TEST(Folders, StandAloneChooserCommandsAndAnswers) {
  // The folder gains a closing slash, marking it as a folder rather than a file name inside
  // /home/ala. With an empty folder the option is left out, since the slash alone would mean the
  // root.
  const auto zenity = zenity_folder_command("Wybierz folder", "/home/ala/Filmy");
  EXPECT_EQ(zenity.program, "zenity");
  EXPECT_EQ(zenity.args, (Strings{"--file-selection", "--directory", "--title=Wybierz folder",
                                  "--filename=/home/ala/Filmy/"}));
  EXPECT_EQ(zenity_folder_command("T", "").args,
            (Strings{"--file-selection", "--directory", "--title=T"}))
      << "no folder: no preselection";
  // -NoProfile keeps the user's profile script from running and printing into the output that is
  // read as the answer. The script is one argument of its own, so it needs no further quoting.
  const auto ps = powershell_folder_command("C:\\V");
  EXPECT_EQ(ps.program, "powershell");
  EXPECT_EQ(ps.args, (Strings{"-NoProfile", "-Command", powershell_folder_script("C:\\V")}));

  struct Case {
    const char* what;
    platform::CapturedOutput run;
    std::string zenity, powershell;
  };
  // Both parsers read every row, though a real answer comes from one program. They differ on "/x/a
  // " followed by a line end: zenity's parser removes the line end alone, while PowerShell's also
  // drops the trailing space. A byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"chosen, line end", {0, "/home/ala/Filmy\n", ""}, "/home/ala/Filmy", "/home/ala/Filmy"},
      {"chosen, CRLF", {0, "C:\\V\\Ekranolog\r\n", ""}, "C:\\V\\Ekranolog", "C:\\V\\Ekranolog"},
      {"name ending in a space kept by zenity", {0, "/x/a \n", ""}, "/x/a ", "/x/a"},
      {"cancelled zenity exits 1", {1, "", ""}, "", ""},
      {"cancelled PowerShell prints an empty line", {0, "\r\n", ""}, "", ""},
      {"bytes that are not UTF-8 are replaced",
       {0, "/x/\xff\n", ""},
       "/x/\xEF\xBF\xBD",
       "/x/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // A cancelled dialog shows up as an empty chosen folder, whether the program exited with 1 or
    // printed a blank line.
    EXPECT_EQ(parse_zenity_folder(c.run).chosen, c.zenity) << c.what;
    EXPECT_EQ(parse_powershell_folder(c.run).chosen, c.powershell) << c.what;
  }
}

}  // namespace
}  // namespace ekr::sources
