#pragma once
// Desktop notifications (org.freedesktop.Notifications on the session bus). A click on one
// that names a folder opens that folder in the file manager.
#include <gio/gio.h>

#include <map>
#include <memory>
#include <string>

#include "shell/gtk/gtk_util.hpp"

namespace ekr::shell {

class Notifications {
 public:
  // nullptr without a session bus; a bus without a notification server is found out at the
  // first notification (logged, nothing else happens).
  static std::unique_ptr<Notifications> connect();
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows it; `folder` ("" for none) is opened by a click. GTK thread.
  void notify(const std::string& summary, const std::string& body, const std::string& folder);

 private:
  explicit Notifications(GDBusConnection* bus);
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* signal, GVariant* params, gpointer self);
  static void on_sent(GObject* bus, GAsyncResult* result, gpointer data);

  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
  // The folder of each notification still shown, by the server's id.
  std::map<guint32, std::string> folders_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ekr::shell
