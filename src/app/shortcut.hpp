#pragma once
// A global key combination as the user keeps it ("Ctrl+Shift+F9"), and its rules.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ekr {

struct Shortcut {
  bool ctrl = false, shift = false, alt = false, super = false;
  // "F1"…"F24", "A"…"Z", "0"…"9", "Space", "Print", "Pause", "Insert", "Delete", "Home",
  // "End", "PageUp", "PageDown"
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

inline constexpr std::string_view kDefaultToggleShortcut = "Ctrl+Shift+F9";
inline constexpr std::string_view kDefaultPauseShortcut = "Ctrl+Shift+F10";

// "" is no shortcut (nullopt). Modifiers in any order and case ("shift+ctrl+f9"); a letter,
// digit or Space needs Ctrl, Alt or Super besides, or it would take that key from every
// program. The error is the page's text.
[[nodiscard]] std::expected<std::optional<Shortcut>, std::string> parse_shortcut(
    std::string_view text);
// The kept form: "Ctrl+Shift+Alt+Super+KEY", modifiers in that order.
std::string shortcut_text(const Shortcut& s);

struct Settings;

// What the desktop made of the kept shortcuts, for the page. The desktop program sets the
// binder; without one (`serve`, the page in a browser) no key is taken.
class ShortcutBoard {
 public:
  struct Status {
    // "global": taken from the whole desktop; "portal": the desktop bound them for us
    // (Wayland's GlobalShortcuts portal); "pending": the desktop was asked and has not
    // answered yet; "command": the desktop's own keyboard settings are to run the command
    // line (Wayland); "none": not in this program (a browser).
    std::string mode = "none";
    std::string note = "Skróty globalne działają w oknie programu Ekranolog.";
    std::map<std::string, std::string> problems;  // settings key → the text beside its field
    std::map<std::string, std::string> bound;  // settings key → what the desktop bound ("portal")
  };
  using Binder = std::function<Status(const Settings&)>;

  // Binds `settings` with the new binder at once; an empty binder lets go.
  void set_binder(Binder binder, const Settings& settings);
  // After the kept shortcuts changed.
  void bind(const Settings& settings);
  // Which bind this is; a binder reads it while it runs, to name its later word.
  uint64_t round() const { return round_.load(); }
  // A binder's later word for bind `round` (a desktop that answers after a while); false,
  // and nothing changes, once another bind has begun or the binder has let go.
  bool update(Status status, uint64_t round);
  // {"mode", "note", "problems": {key: text}, "bound": {key: text}}
  nlohmann::ordered_json view() const;

 private:
  mutable std::mutex mutex_;
  Binder binder_;                   // guarded by mutex_, called under it so binds never overlap
  Status status_;                   // guarded by mutex_
  std::atomic<uint64_t> round_{0};  // written under mutex_, before each call of binder_
};

}  // namespace ekr
