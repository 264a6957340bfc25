#pragma once
// The ScreenCast portal's side of a cast: one session over a private D-Bus connection
// (GDBus), the requests whose answers come later as signals, and the PipeWire remote.
#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace ekr::platform::portal {

inline constexpr uint32_t kMonitor = 1, kWindow = 2;
inline constexpr uint32_t kCursorHidden = 1, kCursorEmbedded = 2;
inline constexpr uint32_t kPersistUntilRevoked = 2;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kGlobalShortcuts = "org.freedesktop.portal.GlobalShortcuts";

// One portal session over a private bus connection: the portal ends the session when the
// connection that made it goes away, so the connection lives as long as the cast.
class PortalSession {
 public:
  // `interface`: the portal whose session this is, whose methods request() calls.
  explicit PortalSession(const char* interface = kScreenCast) : interface_(interface) {}
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;
  ~PortalSession();

  std::expected<void, std::string> connect();

  // A property of the session's interface; 0 when the portal does not tell.
  uint32_t property(const char* name);

  // The output a wlroots grant names ("HEADLESS-2"): xdg-desktop-portal keeps each grant's
  // backend data in the permission store under its restore token, and xdg-desktop-portal-wlr
  // puts the output's name there. nullopt for any other desktop or shape.
  std::optional<std::string> granted_output(const std::string& restore_token);

  // Calls METHOD whose answer comes later as a Request's Response signal. `args` gets the
  // options dictionary with our handle_token already in it and returns the call's arguments.
  // `response`, when given, gets the answer's code where the portal answered (1: the user
  // refused).
  std::expected<Variant, std::string> request(
      const char* method, const std::function<GVariant*(GVariantBuilder*)>& args,
      std::chrono::milliseconds limit, uint32_t* response = nullptr);

  // `token` names the session; by default one of this process.
  std::expected<void, std::string> create(const std::string& token = {});

  // Ends request() and create() at once, from any thread, with an error; for an owner that
  // goes away while the desktop still asks its user. Holds for every later request too.
  void cancel() { g_cancellable_cancel(cancel_.get()); }

  const std::string& handle() const { return handle_; }
  GDBusConnection* connection() const { return conn_.get(); }

  std::expected<UniqueFd, std::string> open_pipewire_remote();

 private:
  const char* interface_;
  std::unique_ptr<GDBusConnection, GObjectUnref> conn_;
  std::unique_ptr<GCancellable, GObjectUnref> cancel_{g_cancellable_new()};
  GMainContext* ctx_ = nullptr;
  std::string sender_;
  std::string handle_;
  uint64_t counter_ = 0;
};

}  // namespace ekr::platform::portal
