#include "platform/linux/portal_session.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace ekr::platform::portal {
namespace {

constexpr const char* kBus = "org.freedesktop.portal.Desktop";
constexpr const char* kObject = "/org/freedesktop/portal/desktop";

std::string error_text(GError*& err) {
  std::string text = err ? err->message : "nieznany błąd";
  g_clear_error(&err);
  return text;
}

gboolean woken(GCancellable*, gpointer) { return G_SOURCE_REMOVE; }

}  // namespace

PortalSession::~PortalSession() {
  if (conn_ && !handle_.empty()) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_.get(), kBus, handle_.c_str(),
                                              "org.freedesktop.portal.Session", "Close", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (r) g_variant_unref(r);
    g_clear_error(&err);
  }
  conn_.reset();
  if (ctx_) g_main_context_unref(ctx_);
}

std::expected<void, std::string> PortalSession::connect() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return std::unexpected("brak magistrali sesji D-Bus: " + error_text(err));
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  conn_.reset(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &err));
  g_free(address);
  if (!conn_) return std::unexpected("nie można połączyć się z D-Bus: " + error_text(err));
  // The exit-on-close default would end the whole program with the bus.
  g_dbus_connection_set_exit_on_close(conn_.get(), FALSE);
  ctx_ = g_main_context_new();
  std::string sender = g_dbus_connection_get_unique_name(conn_.get()) + 1;
  std::replace(sender.begin(), sender.end(), '.', '_');
  sender_ = sender;
  return {};
}

uint32_t PortalSession::property(const char* name) {
  GError* err = nullptr;
  Variant r(g_dbus_connection_call_sync(
      conn_.get(), kBus, kObject, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface_, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err));
  if (!r) {
    g_clear_error(&err);
    return 0;
  }
  Variant inner;
  {
    GVariant* v = nullptr;
    g_variant_get(r.get(), "(v)", &v);
    inner.reset(v);
  }
  return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)
             ? g_variant_get_uint32(inner.get())
             : 0;
}

std::optional<std::string> PortalSession::granted_output(const std::string& restore_token) {
  GError* err = nullptr;
  Variant r(g_dbus_connection_call_sync(
      conn_.get(), "org.freedesktop.impl.portal.PermissionStore",
      "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
      "Lookup", g_variant_new("(ss)", "screencast", restore_token.c_str()),
      G_VARIANT_TYPE("(a{sas}v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err));
  if (!r) {
    g_clear_error(&err);
    return std::nullopt;
  }
  Variant data(g_variant_get_child_value(r.get(), 1));
  Variant stored(g_variant_get_variant(data.get()));
  if (!g_variant_is_of_type(stored.get(), G_VARIANT_TYPE("(suv)"))) return std::nullopt;
  const gchar* vendor = nullptr;
  guint32 version = 0;
  GVariant* inner = nullptr;
  g_variant_get(stored.get(), "(&suv)", &vendor, &version, &inner);
  Variant backend(inner);
  if (std::string_view(vendor) != "wlroots" ||
      !g_variant_is_of_type(backend.get(), G_VARIANT_TYPE_VARDICT))
    return std::nullopt;
  const gchar* name = nullptr;
  if (!g_variant_lookup(backend.get(), "output_name", "&s", &name) || !name || !*name)
    return std::nullopt;
  return std::string(name);
}

std::expected<Variant, std::string> PortalSession::request(
    const char* method, const std::function<GVariant*(GVariantBuilder*)>& args,
    std::chrono::milliseconds limit, uint32_t* response) {
  const std::string token = "ekranolog" + std::to_string(++counter_);
  const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
  struct Answer {
    bool done = false;
    uint32_t code = 2;
    Variant results;
  } answer;
  g_main_context_push_thread_default(ctx_);
  const guint sub = g_dbus_connection_signal_subscribe(
      conn_.get(), kBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* a = static_cast<Answer*>(data);
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &a->code, &results);
        a->results.reset(results);
        a->done = true;
      },
      &answer, nullptr);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  GError* err = nullptr;
  Variant reply(g_dbus_connection_call_sync(conn_.get(), kBus, kObject, interface_, method,
                                            args(&options), G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, 30000, cancel_.get(), &err));
  bool timed_out = false;
  if (reply) {
    // A cancel from another thread wakes the wait below.
    GSource* cancelled = g_cancellable_source_new(cancel_.get());
    g_source_set_callback(cancelled, G_SOURCE_FUNC(woken), nullptr, nullptr);
    g_source_attach(cancelled, ctx_);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, ctx_);
    while (!answer.done && !timed_out && !g_cancellable_is_cancelled(cancel_.get()))
      g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_source_destroy(cancelled);
    g_source_unref(cancelled);
  }
  g_dbus_connection_signal_unsubscribe(conn_.get(), sub);
  g_main_context_pop_thread_default(ctx_);
  if (!reply) return std::unexpected(std::string(method) + ": " + error_text(err));
  if (!answer.done && g_cancellable_is_cancelled(cancel_.get()))
    return std::unexpected(std::string(method) + ": przerwane");
  if (!answer.done) return std::unexpected(std::string(method) + ": brak odpowiedzi portalu");
  if (response) *response = answer.code;
  if (answer.code == 1) return std::unexpected(std::string("odrzucone przez użytkownika"));
  if (answer.code != 0)
    return std::unexpected(std::string(method) + ": portal odmówił (kod " +
                           std::to_string(answer.code) + ")");
  return std::move(answer.results);
}

std::expected<void, std::string> PortalSession::create(const std::string& token) {
  auto r = request(
      "CreateSession",
      [&](GVariantBuilder* o) {
        const std::string t =
            token.empty() ? "ekranolog_session" + std::to_string(getpid()) : token;
        g_variant_builder_add(o, "{sv}", "session_handle_token", g_variant_new_string(t.c_str()));
        return g_variant_new("(a{sv})", o);
      },
      std::chrono::seconds(30));
  if (!r) return std::unexpected(r.error());
  const gchar* h = nullptr;
  if (!g_variant_lookup(r->get(), "session_handle", "&s", &h))
    return std::unexpected(std::string("CreateSession: brak sesji w odpowiedzi"));
  handle_ = h;
  return {};
}

std::expected<UniqueFd, std::string> PortalSession::open_pipewire_remote() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  Variant r(g_dbus_connection_call_with_unix_fd_list_sync(
      conn_.get(), kBus, kObject, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", handle_.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &fds, nullptr, &err));
  std::unique_ptr<GUnixFDList, GObjectUnref> owned(fds);
  if (!r) return std::unexpected("OpenPipeWireRemote: " + error_text(err));
  gint32 index = -1;
  g_variant_get(r.get(), "(h)", &index);
  const int fd = owned ? g_unix_fd_list_get(owned.get(), index, &err) : -1;
  if (fd < 0) return std::unexpected("OpenPipeWireRemote: " + error_text(err));
  return UniqueFd(fd);
}

}  // namespace ekr::platform::portal
