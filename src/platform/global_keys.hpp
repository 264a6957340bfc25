#pragma once
// Key combinations taken for this program from the whole desktop: XGrabKey on the root
// window (a private X connection) on X11, RegisterHotKey on Windows. Each has its own thread.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ekr::platform {

struct KeyCombo {
  bool ctrl = false, shift = false, alt = false, super = false;
  std::string key;  // "F1"…"F24", "A"…"Z", "0"…"9", "Space", "Print", "Pause", "Insert",
                    // "Delete", "Home", "End", "PageUp", "PageDown"
};

enum class GrabFailure {
  Taken,   // another program holds this combination
  NoKey,   // this keyboard has no such key
  Failed,  // anything else (the text says)
};
struct GrabError {
  GrabFailure why = GrabFailure::Failed;
  std::string text;
};

class GlobalKeys {
 public:
  // Called on the keys' own thread, once per press (a held key's repeats are not presses).
  using Pressed = std::function<void(int id)>;
  // Fails where there is nothing to take keys from (no X display).
  [[nodiscard]] static std::expected<std::unique_ptr<GlobalKeys>, std::string> open(
      Pressed pressed);
  virtual ~GlobalKeys() = default;
  // Takes `combo` for `id`, in place of what `id` had; on failure `id` has nothing.
  [[nodiscard]] virtual std::expected<void, GrabError> grab(int id, const KeyCombo& combo) = 0;
  virtual void release(int id) = 0;
};

}  // namespace ekr::platform

namespace ekr::platform {

// On Wayland no program may take keys from the others: the desktop binds them for us
// through the GlobalShortcuts portal, where its backend offers one (KDE Plasma 5.27,
// GNOME 48). The desktop owns the combinations: ours are only its preferred triggers.
struct PortalShortcut {
  std::string id;           // "toggle", "pause"
  std::string description;  // shown in the desktop's settings
  std::optional<KeyCombo> preferred;
};
struct BoundShortcut {
  std::string id;
  std::string trigger;  // the desktop's own words for what it bound, "" for nothing
};
// What the desktop answered: its own list of our shortcuts (after the bind, if any).
struct PortalAnswer {
  std::vector<BoundShortcut> bound;
  bool asked = false;  // BindShortcuts was called: the desktop may have asked its user
};
struct PortalError {
  bool no_portal = false;  // the session's desktop has no GlobalShortcuts portal
  std::string text;
  bool refused = false;  // the desktop asked its user, who said no
};

class ShortcutPortal {
 public:
  // Called on the portal's own thread, once per press.
  using Activated = std::function<void(const std::string& id)>;
  // Which shortcuts to bind, given those the desktop already lists for us; none: no bind.
  using Pick = std::function<std::vector<PortalShortcut>(const std::vector<BoundShortcut>& listed)>;
  using Answered = std::function<void(const std::expected<PortalAnswer, PortalError>& answer)>;
  // Fails where the system has no GlobalShortcuts portal at all. Talks to no desktop yet.
  [[nodiscard]] static std::expected<std::unique_ptr<ShortcutPortal>, std::string> open(
      Activated activated);
  // Closes the session at once, even while the desktop still asks its user; nothing is
  // answered after this.
  virtual ~ShortcutPortal() = default;
  // Returns at once. On the portal's own thread, in turn: a new session in place of the
  // last (its presses are passed on from then), the desktop's list (ListShortcuts),
  // BindShortcuts with what `pick` chose, the list again, then `answered` there. A desktop
  // may take long to answer (it can ask its user in a dialog). A bind asked for while
  // another waits to begin replaces it, which is never answered.
  virtual void bind(Pick pick, Answered answered) = 0;
};

}  // namespace ekr::platform
