/*
 * Brings typed key combinations to one fixed spelling and holds the state of their binding for the
 * page. parse_shortcut reads a text into modifier flags and a key, and shortcut_text writes them
 * back. ShortcutBoard runs the binder under its lock and numbers each binding, so that a late
 * status from an earlier one is dropped.
 */
#include "app/shortcut.hpp"

#include <array>
#include <cctype>

namespace ekr {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::array<std::string_view, 8> kNamedKeys = {"Space",  "Print", "Pause", "Insert",
                                                        "Delete", "Home",  "End",   "PageUp"};

// The key's kept name, or "" when it is none we can bind everywhere.
std::string key_name(std::string_view part) {
  const std::string l = lower(part);
  if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
  // A lone "f" was already taken as a letter above.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return {};
      n = n * 10 + (l[i] - '0');
    }
    // The leading zero is refused so that each key has one spelling: "f9" gives "F9", but "f09"
    // and "f25" give nothing.
    if (l[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  for (auto k : kNamedKeys)
    if (lower(k) == l) return std::string(k);
  if (l == "pagedown") return "PageDown";
  return {};
}

}  // namespace

std::expected<std::optional<Shortcut>, std::string> parse_shortcut(std::string_view text) {
  if (text.empty()) return std::optional<Shortcut>{};
  if (text.size() > 64) return std::unexpected("Nieprawidłowy skrót");
  Shortcut s;
  std::size_t from = 0;
  for (;;) {
    const auto plus = text.find('+', from);
    const auto part = text.substr(from, plus == std::string_view::npos ? plus : plus - from);
    // The last part is the key and all before it must be modifiers, so "F9+Ctrl" is refused.
    if (plus == std::string_view::npos) {
      s.key = key_name(part);
      if (s.key.empty()) return std::unexpected("Nieprawidłowy skrót: nieznany klawisz");
      break;
    }
    const std::string m = lower(part);
    bool* flag = m == "ctrl"    ? &s.ctrl
                 : m == "shift" ? &s.shift
                 : m == "alt"   ? &s.alt
                 : m == "super" ? &s.super
                                : nullptr;
    // Refuses an unknown or empty part and a repeated modifier, as in "Ctrl+ctrl+A".
    if (!flag || *flag) return std::unexpected("Nieprawidłowy skrót");
    *flag = true;
    from = plus + 1;
  }
  // Shift alone is not enough, since Shift+A is ordinary typing; "F9" may stand by itself.
  const bool typing_key = s.key.size() == 1 || s.key == "Space";
  if (typing_key && !s.ctrl && !s.alt && !s.super)
    return std::unexpected("Skrót z literą, cyfrą lub spacją wymaga Ctrl, Alt albo Super");
  return std::optional<Shortcut>{std::move(s)};
}

void ShortcutBoard::set_binder(Binder binder, const Settings& settings) {
  std::lock_guard lock(mutex_);
  binder_ = std::move(binder);
  // Raised before the binder runs, so statuses of earlier rounds no longer match in update.
  ++round_;
  status_ = binder_ ? binder_(settings) : Status{};
}

void ShortcutBoard::bind(const Settings& settings) {
  std::lock_guard lock(mutex_);
  if (!binder_) return;
  ++round_;
  // Runs with mutex_ held, so update and view on other threads wait for it.
  status_ = binder_(settings);
}

bool ShortcutBoard::update(Status status, uint64_t round) {
  std::lock_guard lock(mutex_);
  if (!binder_ || round != round_) return false;
  status_ = std::move(status);
  return true;
}

nlohmann::ordered_json ShortcutBoard::view() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json j;
  j["mode"] = status_.mode;
  j["note"] = status_.note;
  j["problems"] = nlohmann::ordered_json::object();
  for (const auto& [key, text] : status_.problems) j["problems"][key] = text;
  j["bound"] = nlohmann::ordered_json::object();
  for (const auto& [key, text] : status_.bound) j["bound"][key] = text;
  return j;
}

// The fixed order makes equal combinations equal as text.
std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.ctrl) out += "Ctrl+";
  if (s.shift) out += "Shift+";
  if (s.alt) out += "Alt+";
  if (s.super) out += "Super+";
  return out + s.key;
}

}  // namespace ekr
