/* A pointer for the test desktop, whose sway runs without input devices: it joins the seat
 * through wlr-virtual-pointer and sends what its arguments say, in order:
 *   move X Y     the pointer to (X, Y) of the layout (absolute, within W x H)
 *   press BTN    / release BTN   a button: left or right
 *   wait MS      a pause, so the client under the pointer sees each step on its own
 * Usage: virtual_pointer W H STEP...
 * The protocol's two interfaces are written out here; Debian ships no header for them. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wayland-client.h>

static const struct wl_interface pointer_interface;

static const struct wl_interface* create_types[] = {&wl_seat_interface, &pointer_interface};
static const struct wl_message manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", NULL},
};
static const struct wl_interface manager_interface = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, NULL};

static const struct wl_interface* none[] = {NULL, NULL, NULL, NULL, NULL};
static const struct wl_message pointer_requests[] = {
    {"motion", "uff", none},   {"motion_absolute", "uuuuu", none},
    {"button", "uuu", none},   {"axis", "uuf", none},
    {"frame", "", none},       {"axis_source", "u", none},
    {"axis_stop", "uu", none}, {"axis_discrete", "uufi", none},
    {"destroy", "", none},
};
static const struct wl_interface pointer_interface = {"zwlr_virtual_pointer_v1", 1, 9,
                                                      pointer_requests,          0, NULL};

enum { MOTION_ABSOLUTE = 1, BUTTON = 2, FRAME = 4, DESTROY = 8 };

static struct wl_proxy* manager;
static struct wl_seat* seat;

static void global(void* data, struct wl_registry* r, uint32_t name, const char* iface,
                   uint32_t version) {
  (void)data;
  (void)version;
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

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

static uint32_t button_of(const char* name) {
  if (strcmp(name, "left") == 0) return BTN_LEFT;
  if (strcmp(name, "right") == 0) return BTN_RIGHT;
  fprintf(stderr, "virtual_pointer: unknown button %s\n", name);
  exit(2);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: virtual_pointer W H STEP...\n");
    return 2;
  }
  const uint32_t w = (uint32_t)atoi(argv[1]), h = (uint32_t)atoi(argv[2]);
  struct wl_display* d = wl_display_connect(NULL);
  if (!d) {
    fprintf(stderr, "virtual_pointer: no Wayland display\n");
    return 1;
  }
  struct wl_registry* r = wl_display_get_registry(d);
  wl_registry_add_listener(r, &listener, NULL);
  wl_display_roundtrip(d);
  if (!manager) {
    fprintf(stderr, "virtual_pointer: the compositor has no wlr-virtual-pointer\n");
    return 1;
  }
  struct wl_proxy* p = wl_proxy_marshal_constructor(manager, 0, &pointer_interface, seat, NULL);
  wl_display_roundtrip(d);
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "move") == 0 && i + 2 < argc) {
      wl_proxy_marshal(p, MOTION_ABSOLUTE, now_ms(), (uint32_t)atoi(argv[i + 1]),
                       (uint32_t)atoi(argv[i + 2]), w, h);
      i += 2;
    } else if ((strcmp(argv[i], "press") == 0 || strcmp(argv[i], "release") == 0) && i + 1 < argc) {
      wl_proxy_marshal(p, BUTTON, now_ms(), button_of(argv[i + 1]),
                       strcmp(argv[i], "press") == 0 ? WL_POINTER_BUTTON_STATE_PRESSED
                                                     : WL_POINTER_BUTTON_STATE_RELEASED);
      i += 1;
    } else if (strcmp(argv[i], "wait") == 0 && i + 1 < argc) {
      wl_display_roundtrip(d);
      const long ms = atol(argv[++i]);
      struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
      nanosleep(&t, NULL);
      continue;
    } else {
      fprintf(stderr, "virtual_pointer: cannot read step %s\n", argv[i]);
      return 2;
    }
    wl_proxy_marshal(p, FRAME);
    wl_display_roundtrip(d);
  }
  wl_proxy_marshal(p, DESTROY);
  wl_proxy_destroy(p);
  wl_display_roundtrip(d);
  wl_display_disconnect(d);
  return 0;
}
