/* A user's pointer for the headless GNOME desktop, which has no input devices: mutter's own
 * remote-desktop service (org.gnome.Mutter.RemoteDesktop) adds a virtual pointer to its
 * seat, and what it sends goes through mutter's input handling as a real device's events
 * do. (No keys: with the session's virtual keyboard added, mutter 43's Wayland seat still
 * tells its clients it has a pointer only, so no window gets a key.) Absolute motion is
 * given on a monitor stream of a screen cast bound to the remote-desktop session (mutter
 * places it by that stream; nobody reads the stream). Each line on standard input is a list
 * of steps, played in order; "done" (or "failed") is written when they are played.
 * The steps:
 *   move X Y       the pointer to (X, Y) of the monitor, in its pixels
 *   on N           the following moves on the N-th monitor named on the command line
 *                  (from 0; the first is the default)
 *   press BTN      / release BTN   a button: left or right
 *   wait MS        a pause, so the client under the pointer sees each step on its own
 * Usage: remote_input [CONNECTOR...]   (mutter's monitor names; none: the primary monitor;
 *        steps on standard input, "ready" once the pointer is there) */
#include <gio/gio.h>
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GDBusConnection* bus;

static GVariant* call(const char* dest, const char* path, const char* iface, const char* method,
                      GVariant* args, const char* reply) {
  GError* error = NULL;
  GVariant* r = g_dbus_connection_call_sync(bus, dest, path, iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : NULL,
                                            G_DBUS_CALL_FLAGS_NONE, 10000, NULL, &error);
  if (!r) {
    fprintf(stderr, "remote_input: %s.%s: %s\n", iface, method, error->message);
    exit(1);
  }
  return r;
}

static int button_of(const char* name) {
  if (strcmp(name, "left") == 0) return BTN_LEFT;
  if (strcmp(name, "right") == 0) return BTN_RIGHT;
  fprintf(stderr, "remote_input: unknown button %s\n", name);
  exit(2);
}

static const char* rd = "org.gnome.Mutter.RemoteDesktop";
static const char* rds = "org.gnome.Mutter.RemoteDesktop.Session";

enum { MAX_MONITORS = 8 };
static const char* streams[MAX_MONITORS];
static int n_streams, monitor;

static int play(const char* session, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "on") == 0 && i + 1 < argc && atoi(argv[i + 1]) < n_streams) {
      monitor = atoi(argv[++i]);
    } else if (strcmp(argv[i], "move") == 0 && i + 2 < argc) {
      const char* stream = streams[monitor];
      g_variant_unref(call(rd, session, rds, "NotifyPointerMotionAbsolute",
                           g_variant_new("(sdd)", stream, atof(argv[i + 1]), atof(argv[i + 2])),
                           NULL));
      i += 2;
    } else if ((strcmp(argv[i], "press") == 0 || strcmp(argv[i], "release") == 0) && i + 1 < argc) {
      g_variant_unref(
          call(rd, session, rds, "NotifyPointerButton",
               g_variant_new("(ib)", button_of(argv[i + 1]), strcmp(argv[i], "press") == 0), NULL));
      ++i;
    } else if (strcmp(argv[i], "wait") == 0 && i + 1 < argc) {
      g_usleep((gulong)atol(argv[++i]) * 1000);
    } else {
      fprintf(stderr, "remote_input: cannot read step %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  GError* error = NULL;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "remote_input: no session bus: %s\n", error->message);
    return 1;
  }
  const char* sc = "org.gnome.Mutter.ScreenCast";
  GVariant* r = call(rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession", NULL, "(o)");
  const char* session;
  g_variant_get(r, "(&o)", &session);
  GVariant* id =
      call(rd, session, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
  GVariant* id_value;
  g_variant_get(id, "(v)", &id_value);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", id_value);
  GVariant* cast = call(sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession",
                        g_variant_new("(a{sv})", &options), "(o)");
  const char* cast_session;
  g_variant_get(cast, "(&o)", &cast_session);
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  // An empty connector is the primary monitor.
  for (int i = argc > 1 ? 1 : 0; i < argc && n_streams < MAX_MONITORS; ++i) {
    GVariant* s =
        call(sc, cast_session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
             g_variant_new("(s@a{sv})", i ? argv[i] : "", g_variant_builder_end(&none)), "(o)");
    g_variant_get(s, "(&o)", &streams[n_streams++]);
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  }
  g_variant_unref(call(rd, session, rds, "Start", NULL, NULL));

  // The device stays for the whole run, as a user's mouse does.
  printf("ready\n");
  fflush(stdout);
  char line[4096];
  int status = 0;
  while (status == 0 && fgets(line, sizeof line, stdin)) {
    char* words[512];
    int n = 0;
    for (char* w = strtok(line, " \t\n"); w && n < 512; w = strtok(NULL, " \t\n")) words[n++] = w;
    status = play(session, n, words);
    printf(status == 0 ? "done\n" : "failed\n");
    fflush(stdout);
  }
  // Let the last events through before the session (and its devices) go away.
  g_usleep(100000);
  g_variant_unref(call(rd, session, rds, "Stop", NULL, NULL));
  return status;
}
