/* Pointer and keyboard for the headless KWin desktop, which has no input devices: it joins
 * KWin's input through org_kde_kwin_fake_input (what KDE Connect and remote desktops use), so
 * its events go through KWin's own pointer and keyboard handling as a device's would. KWin
 * offers that interface only to programs whose desktop entry asks for it
 * (X-KDE-Wayland-Interfaces); scripts/with-kwin writes one for this program. It sends what
 * its arguments say, in order:
 *   move X Y      the pointer to (X, Y) of the layout, in logical pixels
 *   press BTN     / release BTN   a button: left or right
 *   key NAME      a key pressed and released: escape, enter, tab, space, left, right, up,
 *                 down, or a Linux key code
 *   wait MS       a pause, so the client under the pointer sees each step on its own
 * Usage: fake_input STEP...
 * The protocol is written out here; Debian 12 ships no header for it. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

static const struct wl_interface* none[] = {NULL, NULL, NULL};
static const struct wl_message requests[] = {
    {"authenticate", "ss", none},  {"pointer_motion", "ff", none},
    {"button", "uu", none},        {"axis", "uf", none},
    {"touch_down", "2uff", none},  {"touch_motion", "2uff", none},
    {"touch_up", "2u", none},      {"touch_cancel", "2", none},
    {"touch_frame", "2", none},    {"pointer_motion_absolute", "3ff", none},
    {"keyboard_key", "4uu", none},
};
static const struct wl_interface fake_input_interface = {
    "org_kde_kwin_fake_input", 4, 11, requests, 0, NULL};

enum { AUTHENTICATE = 0, BUTTON = 2, MOTION_ABSOLUTE = 9, KEYBOARD_KEY = 10 };

static struct wl_proxy* fake;

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface,
                   uint32_t version) {
  (void)data;
  if (strcmp(iface, fake_input_interface.name) == 0 && version >= 4)
    fake = wl_registry_bind(r, name, &fake_input_interface, 4);
}
static void global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data;
  (void)r;
  (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

static uint32_t button_of(const char* name) {
  if (strcmp(name, "left") == 0) return BTN_LEFT;
  if (strcmp(name, "right") == 0) return BTN_RIGHT;
  fprintf(stderr, "fake_input: unknown button %s\n", name);
  exit(2);
}

static uint32_t key_of(const char* name) {
  static const struct {
    const char* name;
    uint32_t code;
  } keys[] = {{"escape", KEY_ESC}, {"enter", KEY_ENTER}, {"tab", KEY_TAB}, {"space", KEY_SPACE},
              {"left", KEY_LEFT},  {"right", KEY_RIGHT}, {"up", KEY_UP},   {"down", KEY_DOWN}};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++)
    if (strcmp(name, keys[i].name) == 0) return keys[i].code;
  char* end;
  long code = strtol(name, &end, 10);
  if (*name && !*end && code > 0 && code < KEY_MAX) return (uint32_t)code;
  fprintf(stderr, "fake_input: unknown key %s\n", name);
  exit(2);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  struct wl_display* d = wl_display_connect(NULL);
  if (!d) {
    fprintf(stderr, "fake_input: no Wayland display\n");
    return 1;
  }
  struct wl_registry* r = wl_display_get_registry(d);
  wl_registry_add_listener(r, &listener, NULL);
  wl_display_roundtrip(d);
  if (!fake) {
    fprintf(stderr, "fake_input: KWin offers this program no org_kde_kwin_fake_input\n");
    return 1;
  }
  wl_proxy_marshal(fake, AUTHENTICATE, "ekranolog tests", "drives the test desktop");
  for (int i = 1; i < argc; i++) {
    const char* step = argv[i];
    if (strcmp(step, "move") == 0 && i + 2 < argc) {
      double x = atof(argv[i + 1]), y = atof(argv[i + 2]);
      i += 2;
      wl_proxy_marshal(fake, MOTION_ABSOLUTE, wl_fixed_from_double(x), wl_fixed_from_double(y));
    } else if ((strcmp(step, "press") == 0 || strcmp(step, "release") == 0) && i + 1 < argc) {
      wl_proxy_marshal(fake, BUTTON, button_of(argv[++i]), strcmp(step, "press") == 0 ? 1u : 0u);
    } else if (strcmp(step, "key") == 0 && i + 1 < argc) {
      uint32_t code = key_of(argv[++i]);
      wl_proxy_marshal(fake, KEYBOARD_KEY, code, 1u);
      wl_display_roundtrip(d);
      sleep_ms(30);
      wl_proxy_marshal(fake, KEYBOARD_KEY, code, 0u);
    } else if (strcmp(step, "wait") == 0 && i + 1 < argc) {
      wl_display_roundtrip(d);
      sleep_ms(atol(argv[++i]));
      continue;
    } else {
      fprintf(stderr, "fake_input: bad step %s\n", step);
      return 2;
    }
    wl_display_roundtrip(d);
  }
  wl_display_roundtrip(d);
  wl_display_disconnect(d);
  return 0;
}
