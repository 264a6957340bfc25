/* What KWin shows, as a test reads a screen: the area (X, Y, W, H) of the layout in logical
 * pixels, through KWin's own screenshot service (org.kde.KWin.ScreenShot2.CaptureArea),
 * written as a binary PPM to stdout. KWin answers only programs whose desktop entry asks for
 * the interface (X-KDE-DBUS-Restricted-Interfaces); scripts/with-kwin writes one.
 * Usage: kwin_shot X Y W H > shot.ppm */
#include <errno.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: kwin_shot X Y W H\n");
    return 2;
  }
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!bus) {
    fprintf(stderr, "kwin_shot: %s\n", error->message);
    return 1;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    perror("kwin_shot: pipe");
    return 1;
  }
  GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureArea",
      g_variant_new("(iiuua{sv}h)", atoi(argv[1]), atoi(argv[2]), (guint32)atoi(argv[3]),
                    (guint32)atoi(argv[4]), &options, 0),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, list, NULL, NULL, &error);
  g_object_unref(list);
  if (!reply) {
    fprintf(stderr, "kwin_shot: %s\n", error->message);
    return 1;
  }
  guint32 width = 0, height = 0, stride = 0, format = 0;
  GVariant* results = g_variant_get_child_value(reply, 0);
  g_variant_lookup(results, "width", "u", &width);
  g_variant_lookup(results, "height", "u", &height);
  g_variant_lookup(results, "stride", "u", &stride);
  g_variant_lookup(results, "format", "u", &format);
  /* QImage's 32-bit formats (RGB32, ARGB32, ARGB32_Premultiplied): B, G, R, A in memory. */
  if (format < 4 || format > 6 || stride < width * 4) {
    fprintf(stderr, "kwin_shot: image format %u (stride %u) is not 32-bit\n", format, stride);
    return 1;
  }
  size_t size = (size_t)stride * height;
  unsigned char* data = malloc(size);
  size_t got = 0;
  while (data && got < size) {
    ssize_t n = read(fds[0], data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  if (!data || got < size) {
    fprintf(stderr, "kwin_shot: the picture ended after %zu of %zu bytes\n", got, size);
    return 1;
  }
  printf("P6\n%u %u\n255\n", width, height);
  for (guint32 y = 0; y < height; y++)
    for (guint32 x = 0; x < width; x++) {
      const unsigned char* p = data + (size_t)y * stride + (size_t)x * 4;
      putchar(p[2]);
      putchar(p[1]);
      putchar(p[0]);
    }
  free(data);
  g_variant_unref(results);
  g_variant_unref(reply);
  return fflush(stdout) == 0 ? 0 : 1;
}
