#include "shell/global_shortcuts.hpp"

#include <iterator>

#include "app/logger.hpp"
#include "platform/capture_api.hpp"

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
  // No bind reaches us from here on; then the keys' thread ends.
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

// The desktop owns the combinations: ours go as its preferred triggers, and the page shows
// what it bound. A desktop that binds nothing (KDE Plasma 5.27 binds only what the user
// sets in its own shortcut settings) still has its presses passed on.
ShortcutBoard::Status GlobalShortcuts::bind_portal(const Settings& s) {
  ShortcutBoard::Status status;
  std::vector<platform::PortalShortcut> wanted;
  for (int id = 0; id < static_cast<int>(std::size(kShortcutActions)); ++id) {
    const auto& action = kShortcutActions[id];
    platform::PortalShortcut shortcut{action.portal_id, action.description, std::nullopt};
    auto parsed = parse_shortcut(kept(s, id));
    if (id > 0 && !kept(s, id).empty() && kept(s, id) == kept(s, 0))
      status.problems[action.setting] = "Ten sam skrót ma już start/stop";
    else if (parsed && *parsed)
      shortcut.preferred = platform::KeyCombo{(*parsed)->ctrl, (*parsed)->shift, (*parsed)->alt,
                                              (*parsed)->super, (*parsed)->key};
    wanted.push_back(std::move(shortcut));
  }
  auto bound = portal_->bind(wanted);
  if (!bound) {
    log::warn("shortcuts: portal GlobalShortcuts: {}", bound.error());
    status.mode = "command";
    status.note =
        "Portal skrótów pulpitu nie przypisał skrótów (" + bound.error() + "): " + kBindCommandLine;
    return status;
  }
  for (const auto& b : *bound) {
    for (const auto& action : kShortcutActions)
      if (b.id == action.portal_id && !b.trigger.empty()) status.bound[action.setting] = b.trigger;
  }
  for (const auto& [key, trigger] : status.bound)
    log::info("shortcuts: pulpit przypisał {} = {}", key, trigger);
  if (status.bound.empty()) {
    log::info("shortcuts: portal GlobalShortcuts nie przypisał żadnego skrótu");
    status.mode = "command";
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
