#pragma once
// The notification-area icon with its two-item menu.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace ekr::shell {

class Tray {
 public:
  struct Actions {
    std::function<void()> show;  // "Pokaż Ekranolog" and a left click
    std::function<void()> quit;  // "Zamknij"
    std::function<void()> lost;  // the tray that showed the icon went away
  };
  // A StatusNotifier item when the session bus has a StatusNotifierWatcher (KDE, GNOME with
  // the AppIndicator extension, Xfce, Cinnamon, MATE...), an XEmbed icon otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(GdkPixbuf* icon,
                                                                                Actions actions);
  virtual ~Tray() = default;
  virtual const char* kind() const = 0;
  // Whether a tray actually shows the icon now (a panel may have none, or lose it).
  virtual bool shown() const = 0;

 protected:
  Tray() = default;
};

}  // namespace ekr::shell
