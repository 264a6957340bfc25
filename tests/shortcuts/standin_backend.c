// A stand-in GlobalShortcuts portal backend (org.freedesktop.impl.portal.GlobalShortcuts)
// behind the real xdg-desktop-portal front end, for what Debian 12's KDE backend cannot
// show: a desktop that binds what it is asked (Plasma 6, GNOME 48). It binds each shortcut
// to its preferred trigger, except a trigger named in $EKR_SHORTCUTS_TAKEN, which it
// leaves unbound, as a desktop does with a combination already in use. Like a desktop it
// keeps what it bound for an application (the session token names it here) across
// sessions, and ListShortcuts lists it. Test-only methods (org.ekranolog.Test): Press(id),
// sent on as the portal's Activated to every open session that has the shortcut; Binds(),
// how many BindShortcuts came; Forget(), a desktop that never saw the application;
// AnswerAfter(ms), each later BindShortcuts answered only after that long, as by a desktop
// whose user answers a dialog first; Refuse(b), later binds answered as a user who said no
// (response 1, nothing bound). Nothing else of a real desktop is here: no dialog, no keys.
#include <gio/gio.h>
#include <string.h>

static const char* kXml =
    "<node>"
    " <interface name='org.freedesktop.impl.portal.GlobalShortcuts'>"
    "  <method name='CreateSession'>"
    "   <arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>"
    "  </method>"
    "  <method name='BindShortcuts'>"
    "   <arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>"
    "  </method>"
    "  <method name='ListShortcuts'>"
    "   <arg type='o' direction='in'/><arg type='o' direction='in'/>"
    "   <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>"
    "  </method>"
    "  <signal name='Activated'>"
    "   <arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/>"
    "  </signal>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.ekranolog.Test'>"
    "  <method name='Press'><arg type='s' direction='in'/></method>"
    "  <method name='Binds'><arg type='u' direction='out'/></method>"
    "  <method name='Forget'/>"
    "  <method name='AnswerAfter'><arg type='u' direction='in'/></method>"
    "  <method name='Refuse'><arg type='b' direction='in'/></method>"
    " </interface>"
    " <interface name='org.freedesktop.impl.portal.Session'>"
    "  <method name='Close'/>"
    "  <signal name='Closed'/>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    "</node>";

static GDBusNodeInfo* node;
static GHashTable* known;  // application (session token) → GVariant a(sa{sv}) it has bound
static GHashTable* open_sessions;  // session handle, while open
static guint binds;
static guint answer_after_ms;
static gboolean refuse;

// The last part of a session's handle: its token, the same at each start of the program.
static const char* app_of(const char* session) {
  const char* slash = strrchr(session, '/');
  return slash ? slash + 1 : session;
}

static GVariant* bound_of(GVariant* asked) {
  const char* taken = g_getenv("EKR_SHORTCUTS_TAKEN");
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantIter it;
  g_variant_iter_init(&it, asked);
  const char* id;
  GVariant* props;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    const char* trigger = NULL;
    g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
    if (trigger && !(taken && strcmp(taken, trigger) == 0)) {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&out, "{sv}", "trigger_description", g_variant_new_string(trigger));
      g_variant_builder_add(&list, "(sa{sv})", id, &out);
    }
    g_variant_unref(props);
  }
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

static GVariant* answer(GVariant* shortcuts) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (shortcuts) g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts);
  return g_variant_new("(ua{sv})", 0, &results);
}

struct Late {
  GDBusMethodInvocation* inv;
  GVariant* list;
};

static gboolean answer_late(gpointer data) {
  struct Late* late = data;
  g_dbus_method_invocation_return_value(late->inv, answer(late->list));
  g_variant_unref(late->list);
  g_free(late);
  return G_SOURCE_REMOVE;
}

static void session_call(GDBusConnection* c, const char* sender, const char* path,
                         const char* iface, const char* method, GVariant* params,
                         GDBusMethodInvocation* inv, gpointer data) {
  (void)c, (void)sender, (void)iface, (void)method, (void)params, (void)data;
  g_hash_table_remove(open_sessions, path);
  g_dbus_method_invocation_return_value(inv, NULL);
}

static GVariant* get_version(GDBusConnection* c, const char* sender, const char* path,
                             const char* iface, const char* name, GError** err, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)name, (void)err, (void)data;
  return g_variant_new_uint32(1);
}

static const GDBusInterfaceVTable kSession = {session_call, get_version, NULL, {0}};

static void call(GDBusConnection* c, const char* sender, const char* path, const char* iface,
                 const char* method, GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
  (void)sender, (void)path, (void)iface, (void)data;
  const char *handle, *session;
  if (strcmp(method, "CreateSession") == 0) {
    g_variant_get_child(params, 1, "&o", &session);
    g_dbus_connection_register_object(
        c, session, g_dbus_node_info_lookup_interface(node, "org.freedesktop.impl.portal.Session"),
        &kSession, NULL, NULL, NULL);
    g_hash_table_add(open_sessions, g_strdup(session));
    g_dbus_method_invocation_return_value(inv, answer(NULL));
  } else if (strcmp(method, "BindShortcuts") == 0) {
    GVariant* asked;
    g_variant_get(params, "(&o&o@a(sa{sv})&s@a{sv})", &handle, &session, &asked, NULL, NULL);
    ++binds;
    if (refuse) {
      g_variant_unref(asked);
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(u@a{sv})", 1, g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)));
      return;
    }
    GVariant* list = bound_of(asked);
    g_variant_unref(asked);
    g_hash_table_replace(known, g_strdup(app_of(session)), g_variant_ref(list));
    struct Late* late = g_new0(struct Late, 1);
    late->inv = inv;
    late->list = list;
    g_timeout_add(answer_after_ms, answer_late, late);
  } else if (strcmp(method, "ListShortcuts") == 0) {
    g_variant_get(params, "(&o&o)", &handle, &session);
    GVariant* list = g_hash_table_lookup(known, app_of(session));
    g_dbus_method_invocation_return_value(inv, answer(list));
  } else if (strcmp(method, "Press") == 0) {
    // The press goes to every open session whose application has the shortcut.
    const char* id;
    g_variant_get(params, "(&s)", &id);
    GHashTableIter it;
    gpointer key, unused;
    g_hash_table_iter_init(&it, open_sessions);
    while (g_hash_table_iter_next(&it, &key, &unused)) {
      GVariant* value = g_hash_table_lookup(known, app_of(key));
      if (!value) continue;
      GVariantIter list;
      g_variant_iter_init(&list, value);
      const char* bound_id;
      GVariant* props;
      while (g_variant_iter_next(&list, "(&s@a{sv})", &bound_id, &props)) {
        if (strcmp(bound_id, id) == 0)
          g_dbus_connection_emit_signal(
              c, NULL, "/org/freedesktop/portal/desktop",
              "org.freedesktop.impl.portal.GlobalShortcuts", "Activated",
              g_variant_new("(ost@a{sv})", (const char*)key, id, (guint64)g_get_real_time() / 1000,
                            g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)),
              NULL);
        g_variant_unref(props);
      }
    }
    g_dbus_method_invocation_return_value(inv, NULL);
  } else if (strcmp(method, "Binds") == 0) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", binds));
  } else if (strcmp(method, "Forget") == 0) {
    g_hash_table_remove_all(known);
    binds = 0;
    answer_after_ms = 0;
    refuse = FALSE;
    g_dbus_method_invocation_return_value(inv, NULL);
  } else if (strcmp(method, "Refuse") == 0) {
    g_variant_get(params, "(b)", &refuse);
    g_dbus_method_invocation_return_value(inv, NULL);
  } else if (strcmp(method, "AnswerAfter") == 0) {
    g_variant_get(params, "(u)", &answer_after_ms);
    g_dbus_method_invocation_return_value(inv, NULL);
  }
}

static const GDBusInterfaceVTable kCalls = {call, get_version, NULL, {0}};

static void acquired(GDBusConnection* c, const char* name, gpointer data) {
  (void)c, (void)name, (void)data;
}

static void bus(GDBusConnection* c, const char* name, gpointer data) {
  (void)name, (void)data;
  const char* ifaces[] = {"org.freedesktop.impl.portal.GlobalShortcuts", "org.ekranolog.Test"};
  for (int i = 0; i < 2; ++i)
    g_dbus_connection_register_object(c, "/org/freedesktop/portal/desktop",
                                      g_dbus_node_info_lookup_interface(node, ifaces[i]), &kCalls,
                                      NULL, NULL, NULL);
}

static void lost(GDBusConnection* c, const char* name, gpointer loop) {
  (void)c, (void)name;
  g_main_loop_quit(loop);
}

int main(void) {
  node = g_dbus_node_info_new_for_xml(kXml, NULL);
  known = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)g_variant_unref);
  open_sessions = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.impl.portal.desktop.ekrtest",
                 G_BUS_NAME_OWNER_FLAGS_NONE, bus, acquired, lost, loop, NULL);
  g_main_loop_run(loop);
  return 0;
}
