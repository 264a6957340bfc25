/* A keyboard for the test desktop, whose sway runs without input devices: it joins the seat
 * through zwp-virtual-keyboard with the default US keymap and, in order, does what its
 * arguments say:
 *   key NAME     presses and releases a key: escape or enter
 *   wait MS      a pause
 * Usage: virtual_keyboard STEP...
 * The protocol's two interfaces are written out here; Debian ships no header for them. */
#define _GNU_SOURCE
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

/* Declared ahead of its definition because create_types needs its address, while the definition
   below needs keyboard_requests. */
static const struct wl_interface keyboard_interface;

/* One entry for each argument in the signature "on": the existing seat object, then the new
   keyboard object. */
static const struct wl_interface* create_types[] = {&wl_seat_interface, &keyboard_interface};
static const struct wl_message manager_requests[] = {
    {"create_virtual_keyboard", "on", create_types},
};
static const struct wl_interface manager_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, NULL};

/* libwayland looks up one type per argument, object or not, so this needs as many NULLs as the
   longest signature using it, "uuuu". */
static const struct wl_interface* none[] = {NULL, NULL, NULL, NULL};
/* A request's position here is its opcode on the wire, so "modifiers" has to keep slot 2 although
   main never sends it; without it "destroy" would move from 3 to 2. */
static const struct wl_message keyboard_requests[] = {
    {"keymap", "uhu", none},
    {"key", "uuu", none},
    {"modifiers", "uuuu", none},
    {"destroy", "", none},
};
static const struct wl_interface keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4,
                                                       keyboard_requests,         0, NULL};

enum { KEYMAP = 0, KEY = 1, DESTROY = 3 };

static struct wl_proxy* manager;
static struct wl_seat* seat;

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface,
                   uint32_t version) {
  (void)data;
  (void)version;
  /* Runs once per announced global, in whatever order they come. With several seats the first one
     is kept. */
  if (strcmp(iface, manager_interface.name) == 0)
    manager = wl_registry_bind(r, name, &manager_interface, 1);
  else if (strcmp(iface, "wl_seat") == 0 && !seat)
    seat = wl_registry_bind(r, name, &wl_seat_interface, 1);
}
static void global_remove(void* data, struct wl_registry* r, uint32_t name) {
  (void)data;
  (void)r;
  (void)name;
}
static const struct wl_registry_listener listener = {global, global_remove};

/* Milliseconds on a clock with an arbitrary start, so only differences count: 5 s and 250000000 ns
   give 5250. The 32-bit result wraps after about 49 days. */
static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static void sleep_ms(long ms) {
  /* nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms becomes
     1 s and 500000000 ns. */
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "virtual_keyboard: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  /* The globals arrive as events; this wait dispatches them, so manager and seat are set before
     the check. */
  wl_display_roundtrip(display);
  if (!manager || !seat) {
    fprintf(stderr, "virtual_keyboard: the compositor offers no virtual keyboard\n");
    return 1;
  }
  struct wl_proxy* kb = wl_proxy_marshal_constructor(manager, 0, &keyboard_interface, seat, NULL);

  struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, NULL, 0) : NULL;
  char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : NULL;
  if (!text) {
    fprintf(stderr, "virtual_keyboard: no keymap\n");
    return 1;
  }
  /* The size counts the terminating NUL, which is written to the file too. */
  const size_t size = strlen(text) + 1;
  int fd = memfd_create("keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
    perror("virtual_keyboard: keymap");
    return 1;
  }
  /* The keymap has to reach the compositor before the first key. */
  wl_proxy_marshal(kb, KEYMAP, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, (uint32_t)size);
  wl_display_roundtrip(display);

  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "key") == 0 && i + 1 < argc) {
      ++i;
      /* Raw evdev codes; 0 is no real key, so it can mark an unknown name. */
      uint32_t code = strcmp(argv[i], "escape") == 0  ? KEY_ESC
                      : strcmp(argv[i], "enter") == 0 ? KEY_ENTER
                                                      : 0;
      if (!code) {
        fprintf(stderr, "virtual_keyboard: unknown key %s\n", argv[i]);
        return 2;
      }
      wl_proxy_marshal(kb, KEY, now_ms(), code, WL_KEYBOARD_KEY_STATE_PRESSED);
      /* Sends the press out before the pause; otherwise it would sit in the client's buffer and
         leave together with the release. */
      wl_display_roundtrip(display);
      sleep_ms(30);
      wl_proxy_marshal(kb, KEY, now_ms(), code, WL_KEYBOARD_KEY_STATE_RELEASED);
      wl_display_roundtrip(display);
    } else if (strcmp(argv[i], "wait") == 0 && i + 1 < argc) {
      sleep_ms(atol(argv[++i]));
    } else {
      fprintf(stderr, "virtual_keyboard: unknown step %s\n", argv[i]);
      return 2;
    }
  }
  wl_proxy_marshal(kb, DESTROY);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  close(fd);
  free(text);
  xkb_keymap_unref(keymap);
  xkb_context_unref(ctx);
  return 0;
}
