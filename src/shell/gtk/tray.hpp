#pragma once
// The notification-area icon with its menu: start/stop, pause/resume while recording, show,
// quit. The icon and its tooltip show the recording's state.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/recording_view.hpp"

namespace ekr::shell {

class Tray {
 public:
  using Actions = TrayActions;
  // A StatusNotifier item when the session bus has a StatusNotifierWatcher (KDE, GNOME with
  // the AppIndicator extension, Xfce, Cinnamon, MATE...), an XEmbed icon otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<Tray>, std::string> create(GdkPixbuf* icon,
                                                                                Actions actions);
  virtual ~Tray() = default;
  virtual const char* kind() const = 0;
  // Whether a tray actually shows the icon now (a panel may have none, or lose it).
  virtual bool shown() const = 0;
  // The menu, icon and tooltip for the recording's state; the tooltip's time then goes on by
  // itself while recording. GTK thread.
  void show_state(RecordingPhase phase, uint64_t seconds);

 protected:
  Tray() = default;
  // Shows the phase's icon and this tooltip (the menu is shared, see menu_for).
  virtual void apply(RecordingPhase phase, const std::string& tooltip) = 0;
  // Stops the tooltip's clock; the subclass calls it before its icon goes.
  void stop_clock();

 private:
  static gboolean on_tick(gpointer self);
  RecordedClock clock_;
  unsigned ticker_ = 0;
};

}  // namespace ekr::shell
