#include "shell/global_shortcuts.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>

#include "app/logger.hpp"
#include "platform/capture_api.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"

namespace ekr::shell {
namespace {

const std::string& kept(const Settings& s, int id) {
  return id == 0 ? s.shortcutToggle : s.shortcutPause;
}

constexpr const char* kBindCommandLine =
    "w ustawieniach klawiatury pulpitu przypisz skrótom polecenia „ekranolog --toggle” "
    "(start/stop) i „ekranolog --pause” (pauza).";

}  // namespace

std::string grab_problem(const platform::GrabError& e) {
  switch (e.why) {
    case platform::GrabFailure::Taken:
      return kShortcutTaken;
    case platform::GrabFailure::NoKey:
      return "Tego klawisza nie ma na tej klawiaturze";
    case platform::GrabFailure::Failed:
      break;
  }
  return "Nie można ustawić skrótu: " + e.text;
}

GlobalShortcuts::GlobalShortcuts(AppState& state, CommandWorker& worker)
    : state_(state), worker_(worker) {
  if (platform::capture_api() == platform::CaptureApi::PipeWire) {
    unavailable_ = "wayland";
    auto portal = platform::ShortcutPortal::open([this](const std::string& id) {
      for (int i = 0; i < static_cast<int>(std::size(kShortcutActions)); ++i)
        if (id == kShortcutActions[i].portal_id) pressed(i);
    });
    if (portal)
      portal_ = std::move(*portal);
    else
      log::info("shortcuts: {}", portal.error());
  } else if (auto keys = platform::GlobalKeys::open([this](int id) { pressed(id); })) {
    keys_ = std::move(*keys);
  } else {
    unavailable_ = keys.error();
    log::warn("shortcuts: skróty globalne niedostępne: {}", unavailable_);
  }
  state_.shortcuts.set_binder([this](const Settings& s) { return bind(s); },
                              state_.settings.current().settings);
}

GlobalShortcuts::~GlobalShortcuts() {
  // No bind reaches us from here on, and a late answer of the desktop is dropped; then the
  // keys' thread ends (a bind still waiting for the desktop ends with it).
  state_.shortcuts.set_binder({}, state_.settings.current().settings);
  keys_.reset();
  portal_.reset();
}

ShortcutBoard::Status GlobalShortcuts::bind(const Settings& s) {
  ShortcutBoard::Status status;
  if (portal_) return bind_portal(s);
  if (unavailable_ == "wayland") {
    status.mode = "command";
    status.note =
        std::string("W sesji Wayland program nie może przejąć klawiszy: ") + kBindCommandLine;
    return status;
  }
  if (!keys_) {
    status.note = "Skróty globalne są niedostępne: " + unavailable_;
    return status;
  }
  status.mode = "global";
  status.note = "Skróty działają także wtedy, gdy okno Ekranolog jest ukryte.";
  for (int id = 0; id < static_cast<int>(std::size(kShortcutActions)); ++id) {
    const std::string& text = kept(s, id);
    const char* key = kShortcutActions[id].setting;
    auto parsed = parse_shortcut(text);
    if (!parsed || !*parsed) {
      keys_->release(id);
      continue;
    }
    if (id > 0 && text == kept(s, 0)) {
      keys_->release(id);
      status.problems[key] = "Ten sam skrót ma już start/stop";
      continue;
    }
    const auto& c = **parsed;
    auto r = keys_->grab(id, platform::KeyCombo{c.ctrl, c.shift, c.alt, c.super, c.key});
    if (r) {
      log::info("shortcuts: {} = {}", key, text);
    } else {
      status.problems[key] = grab_problem(r.error());
      log::warn("shortcuts: {} = {}: {}", key, text, r.error().text);
    }
  }
  return status;
}

namespace {

// What each shortcut was last offered to the desktop as, kept beside the settings: a
// desktop that does not list what it knows of ours (KDE Plasma 5.27 never does, and opens
// its shortcut settings at every bind) is not asked again at each start.
struct AskedBefore {
  std::string desktop;                       // XDG_CURRENT_DESKTOP when it was asked
  std::map<std::string, std::string> asked;  // portal id → the kept combination offered
};

std::string desktop_name() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d ? d : "";
}

std::optional<std::string> asked_file() {
  auto dir = platform::app_config_dir();
  if (!dir) return std::nullopt;
  return *dir + platform::path_separator() + "portal-shortcuts.json";
}

AskedBefore read_asked() {
  AskedBefore a;
  const auto file = asked_file();
  if (!file || !platform::path_exists(*file)) return a;
  auto text = platform::read_file(*file);
  const auto j = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!j.is_object() || !j.contains("desktop") || !j["desktop"].is_string() ||
      !j.contains("asked") || !j["asked"].is_object())
    return a;
  a.desktop = j["desktop"].get<std::string>();
  for (const auto& [id, combo] : j["asked"].items())
    if (combo.is_string()) a.asked[id] = combo.get<std::string>();
  return a;
}

void write_asked(const AskedBefore& a) {
  const auto file = asked_file();
  auto dir = platform::app_config_dir();
  if (!file || !dir) return;
  nlohmann::ordered_json j{{"desktop", a.desktop}, {"asked", a.asked}};
  auto made = platform::create_dirs(*dir);
  auto written = made ? platform::write_file_atomically(*file, j.dump(2) + "\n") : made;
  if (!written) log::warn("shortcuts: nie można zapisać {}: {}", *file, written.error());
}

}  // namespace

// The desktop owns the combinations: ours go as its preferred triggers, and the page shows
// what it bound when it answers (the window does not wait for it: a desktop may ask its
// user first). At a start only what the desktop neither lists nor was offered before is
// bound; a changed field is the user asking, so then everything is. A desktop that binds
// nothing (KDE Plasma 5.27 binds only what the user sets in its own shortcut settings)
// still has its presses passed on.
ShortcutBoard::Status GlobalShortcuts::bind_portal(const Settings& s) {
  ShortcutBoard::Status status;
  std::vector<platform::PortalShortcut> wanted;
  std::map<std::string, std::string> offered;  // portal id → kept combination
  for (int id = 0; id < static_cast<int>(std::size(kShortcutActions)); ++id) {
    const auto& action = kShortcutActions[id];
    platform::PortalShortcut shortcut{action.portal_id, action.description, std::nullopt};
    auto parsed = parse_shortcut(kept(s, id));
    if (id > 0 && !kept(s, id).empty() && kept(s, id) == kept(s, 0))
      status.problems[action.setting] = "Ten sam skrót ma już start/stop";
    else if (parsed && *parsed)
      shortcut.preferred = platform::KeyCombo{(*parsed)->ctrl, (*parsed)->shift, (*parsed)->alt,
                                              (*parsed)->super, (*parsed)->key};
    offered[action.portal_id] = shortcut.preferred ? kept(s, id) : std::string();
    wanted.push_back(std::move(shortcut));
  }
  const bool at_start = !bound_once_;
  bound_once_ = true;
  auto pick = [wanted, offered, at_start](const std::vector<platform::BoundShortcut>& listed) {
    if (!at_start) return wanted;
    const AskedBefore before = read_asked();
    std::vector<platform::PortalShortcut> unknown;
    for (const auto& w : wanted) {
      const bool listed_there = std::any_of(listed.begin(), listed.end(), [&](const auto& b) {
        return b.id == w.id && !b.trigger.empty();
      });
      const auto was = before.asked.find(w.id);
      const bool asked_so = before.desktop == desktop_name() && was != before.asked.end() &&
                            was->second == offered.at(w.id);
      if (!listed_there && !asked_so) unknown.push_back(w);
    }
    // The desktop takes the whole set of a session at once: with one unknown, all go.
    return unknown.empty() ? unknown : wanted;
  };
  const auto problems = status.problems;
  const uint64_t round = state_.shortcuts.round();
  portal_->bind(pick, [this, problems, offered, round](const auto& answer) {
    // A user who said no in the desktop's dialog is not asked again at each start either.
    if (answer ? answer->asked : answer.error().refused) write_asked({desktop_name(), offered});
    auto later = portal_status(answer);
    later.problems = problems;
    if (!state_.shortcuts.update(later, round)) return;
    nlohmann::ordered_json event{{"type", "shortcuts"}, {"shortcuts", state_.shortcuts.view()}};
    state_.events.publish(
        event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  });
  status.mode = "pending";
  status.note = "Czekam na odpowiedź pulpitu (portal GlobalShortcuts)…";
  return status;
}

ShortcutBoard::Status GlobalShortcuts::portal_status(
    const std::expected<platform::PortalAnswer, platform::PortalError>& answer) {
  ShortcutBoard::Status status;
  status.mode = "command";
  if (!answer && answer.error().no_portal) {
    log::info("shortcuts: {}", answer.error().text);
    status.note =
        std::string("W sesji Wayland program nie może przejąć klawiszy: ") + kBindCommandLine;
    return status;
  }
  if (!answer) {
    log::warn("shortcuts: portal GlobalShortcuts: {}", answer.error().text);
    status.note = "Portal skrótów pulpitu nie przypisał skrótów (" + answer.error().text +
                  "): " + kBindCommandLine;
    return status;
  }
  for (const auto& b : answer->bound) {
    for (const auto& action : kShortcutActions)
      if (b.id == action.portal_id && !b.trigger.empty()) status.bound[action.setting] = b.trigger;
  }
  for (const auto& [key, trigger] : status.bound)
    log::info("shortcuts: pulpit przypisał {} = {}", key, trigger);
  if (status.bound.empty()) {
    log::info("shortcuts: portal GlobalShortcuts nie przypisał żadnego skrótu");
    status.note = std::string(
                      "Pulpit nie przypisał skrótów przez swój portal: przypisz je w "
                      "ustawieniach skrótów pulpitu (Ekranolog) albo ") +
                  kBindCommandLine;
    return status;
  }
  status.mode = "portal";
  status.note =
      "Skróty przypisuje pulpit (portal GlobalShortcuts): pod polami widać, co przypisał; "
      "zmienisz je w ustawieniach skrótów pulpitu. Działają także wtedy, gdy okno Ekranolog "
      "jest ukryte.";
  return status;
}

void GlobalShortcuts::pressed(int id) {
  if (id < 0 || id >= static_cast<int>(std::size(kShortcutActions))) return;
  const char* command = kShortcutActions[id].command;
  log::info("shortcuts: naciśnięto skrót, {}", command);
  const bool queued =
      worker_.submit(command, nlohmann::json::object(), [command](bridge::Answer a) {
        if (!a.ok) log::warn("shortcuts: {}: {}", command, a.body);
      });
  if (!queued) log::warn("shortcuts: {}: program kończy pracę", command);
}

}  // namespace ekr::shell
