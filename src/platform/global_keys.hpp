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

class ShortcutPortal {
 public:
  // Called on the portal's own thread, once per press.
  using Activated = std::function<void(const std::string& id)>;
  // Fails where the session has no GlobalShortcuts portal (the text says why).
  [[nodiscard]] static std::expected<std::unique_ptr<ShortcutPortal>, std::string> open(
      Activated activated);
  virtual ~ShortcutPortal() = default;
  // Binds `shortcuts` in a new session, in place of the last one, and answers what the
  // desktop bound (its own list, which may keep a combination the user chose there).
  [[nodiscard]] virtual std::expected<std::vector<BoundShortcut>, std::string> bind(
      const std::vector<PortalShortcut>& shortcuts) = 0;
};

}  // namespace ekr::platform
