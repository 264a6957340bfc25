// A screen cast on Wayland: the ScreenCast portal grants it over D-Bus (portal_session),
// PipeWire carries its frames (cast_stream); the core decides when frames go to FFmpeg.
#include <gio/gio.h>

#include <string>

#include "platform/linux/cast_stream.hpp"
#include "platform/linux/portal_session.hpp"
#include "platform/screen_cast.hpp"

namespace ekr::platform {
namespace {

using portal::CastStream;
using portal::kCursorEmbedded;
using portal::kCursorHidden;
using portal::kMonitor;
using portal::kPersistUntilRevoked;
using portal::kWindow;
using portal::PortalSession;
using portal::Variant;

// Whether xdg-desktop-portal-wlr is on the bus, and so the backend that answers on this
// (wlroots) desktop: it has no D-Bus activation of its own elsewhere.
bool wlroots_backend_running(GDBusConnection* conn) {
  // Asks the bus itself who owns the name, blocking for at most 2000 ms.
  GError* err = nullptr;
  Variant r(g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.impl.portal.desktop.wlr"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err));
  // A failed call leaves r null and owned FALSE, so no answer counts as "not running". Clearing is
  // also fine when err was never set.
  g_clear_error(&err);
  gboolean owned = FALSE;
  if (r) g_variant_get(r.get(), "(b)", &owned);
  return owned;
}

// One granted cast: open() has to succeed first. After it, next_frame() and ended() pass straight
// to the stream, while restore_token() and source() return what open() stored.
class PortalCast final : public ScreenCast {
 public:
  const std::string& restore_token() const override { return token_; }
  bool next_frame(CastFrame& into, uint64_t after, std::chrono::milliseconds limit) override {
    return stream_.next_frame(into, after, limit);
  }
  std::optional<std::string> ended() const override { return stream_.ended(); }
  CastSource source() const override { return source_; }

  // Walks the portal's steps in their fixed order: connect, read the properties, create the
  // session, SelectSources, Start, then the PipeWire remote. The first step that fails ends it
  // with that step's error.
  std::expected<void, std::string> open(const ScreenCastRequest& req) {
    if (auto c = session_.connect(); !c) return c;
    const uint32_t version = session_.property("version");
    const uint32_t types = session_.property("AvailableSourceTypes");
    const uint32_t cursors = session_.property("AvailableCursorModes");
    // Version 0 is taken to mean there is no ScreenCast interface, so no session is created.
    if (version == 0)
      return std::unexpected(std::string("brak portalu ScreenCast na tym pulpicie"));
    // types is a bit mask of what the desktop can share; a window request it cannot meet stops
    // here, before a session exists.
    if (req.window && !(types & kWindow))
      return std::unexpected(std::string("ten pulpit nie udostępnia nagrywania pojedynczego okna"));
    if (auto c = session_.create(); !c) return c;

    auto selected = session_.request(
        "SelectSources",
        [&](GVariantBuilder* o) {
          g_variant_builder_add(o, "{sv}", "types",
                                g_variant_new_uint32(req.window ? kWindow : kMonitor));
          g_variant_builder_add(o, "{sv}", "multiple", g_variant_new_boolean(FALSE));
          const uint32_t cursor = req.show_cursor ? kCursorEmbedded : kCursorHidden;
          // A cursor mode the portal does not advertise is left out, since asking for it would
          // fail the cast; the portal's default then applies.
          if (cursors & cursor)
            g_variant_builder_add(o, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
          // persist_mode and restore_token came with version 4 of the interface, so an older
          // portal is not sent them.
          if (version >= 4) {
            g_variant_builder_add(o, "{sv}", "persist_mode",
                                  g_variant_new_uint32(kPersistUntilRevoked));
            if (!req.restore_token.empty())
              g_variant_builder_add(o, "{sv}", "restore_token",
                                    g_variant_new_string(req.restore_token.c_str()));
          }
          // g_variant_new takes over the builder's contents, so nothing may be added to the
          // options after this.
          return g_variant_new("(oa{sv})", session_.handle().c_str(), o);
        },
        std::chrono::seconds(30));
    if (!selected) return std::unexpected(selected.error());

    // Start may wait for the user to choose in a dialog, so its limit comes from the request
    // instead of the fixed 30 seconds above.
    auto started = session_.request(
        "Start",
        [&](GVariantBuilder* o) {
          // The empty string is the parent window: the portal's dialog is attached to none.
          return g_variant_new("(osa{sv})", session_.handle().c_str(), "", o);
        },
        req.answer_limit);
    if (!started) return std::unexpected(started.error());
    uint32_t node = 0;
    bool found = false;
    // Each entry is a PipeWire node id with its properties. Only the first is read, as "multiple"
    // was FALSE.
    if (Variant streams{
            g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"))};
        streams && g_variant_n_children(streams.get()) > 0) {
      Variant first(g_variant_get_child_value(streams.get(), 0));
      Variant props;
      GVariant* p = nullptr;
      // "@a{sv}" hands out a new reference, which props takes over and later drops.
      g_variant_get(first.get(), "(u@a{sv})", &node, &p);
      props.reset(p);
      found = true;
      // xdg-desktop-portal-wlr (0.7) sends (0, 0) for every output: a place that would point
      // at the wrong monitor when nothing else names it.
      int32_t a = 0, b = 0;
      // The bus is asked about wlroots only when a position was sent; without one source_.position
      // stays as it was.
      if (g_variant_lookup(props.get(), "position", "(ii)", &a, &b) &&
          !wlroots_backend_running(session_.connection()))
        source_.position = {a, b};
    }
    if (!found) return std::unexpected(std::string("portal nie udostępnił żadnego obrazu"));
    // "&s" only borrows the text from the reply, so it is copied into token_ while started is
    // still alive.
    if (const gchar* t = nullptr; g_variant_lookup(started->get(), "restore_token", "&s", &t))
      token_ = t;
    if (!token_.empty()) source_.output_name = session_.granted_output(token_);

    // The node id belongs to this PipeWire remote, so the stream needs both; the descriptor is
    // moved into the stream.
    auto fd = session_.open_pipewire_remote();
    if (!fd) return std::unexpected(fd.error());
    return stream_.start(std::move(*fd), node, req.max_fps);
  }

 private:
  // Declared first, destroyed last: the stream stops before the session closes.
  PortalSession session_;
  CastStream stream_;
  // Stays empty when Start returned no token.
  std::string token_;
  CastSource source_;
};

}  // namespace

// The caller gets a cast only after open() succeeded; on an error the half-opened one is destroyed
// here.
std::expected<std::unique_ptr<ScreenCast>, std::string> open_screen_cast(
    const ScreenCastRequest& request) {
  auto cast = std::make_unique<PortalCast>();
  if (auto r = cast->open(request); !r) return std::unexpected(r.error());
  return cast;
}

}  // namespace ekr::platform
