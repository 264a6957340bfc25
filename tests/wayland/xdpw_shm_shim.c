// Test-only LD_PRELOAD for xdg-desktop-portal-wlr 0.7.0 on a machine without a GPU.
//
// With screencopy version 3, xdpw waits for a `linux_dmabuf` event before it starts a cast
// and fails ("unable to receive a valid format from wlr_screencopy") when none comes. A
// compositor drawing with pixman (headless, no GPU) only ever offers shared-memory buffers,
// so the cast never starts although SHM would do. This shim repeats each `buffer` event as a
// `linux_dmabuf` event of the same format and size; xdpw then negotiates with PipeWire, finds
// no GPU to allocate DMA-BUFs and the consumer settles on plain memory. It belongs to the test
// desktop only: real desktops have a GPU renderer that sends the event itself.
//
// While $EKR_WL_DIR/unnamed exists, the portal keeps no grant, so nothing names the output a
// stream shows: a desktop whose portal does not say which monitor it shared.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

typedef void (*buffer_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                          uint32_t height, uint32_t stride);
typedef void (*dmabuf_fn)(void* data, struct wl_proxy* frame, uint32_t format, uint32_t width,
                          uint32_t height);

// zwlr_screencopy_frame_v1 events in protocol order.
enum { EV_BUFFER, EV_FLAGS, EV_READY, EV_FAILED, EV_DAMAGE, EV_LINUX_DMABUF, EV_BUFFER_DONE, EV_N };

// xdpw registers one static listener; keep the original and our patched copy.
static void (**original)(void) = 0;
static void (*patched[EV_N])(void);

static uint32_t drm_from_shm(uint32_t shm) {
  // wl_shm names its two mandatory formats 0 and 1; every other value is the DRM fourcc.
  if (shm == 0) return 0x34325241;  // AR24
  if (shm == 1) return 0x34325258;  // XR24
  return shm;
}

static void buffer_then_dmabuf(void* data, struct wl_proxy* frame, uint32_t format,
                               uint32_t width, uint32_t height, uint32_t stride) {
  ((buffer_fn)original[EV_BUFFER])(data, frame, format, width, height, stride);
  ((dmabuf_fn)original[EV_LINUX_DMABUF])(data, frame, drm_from_shm(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*) = 0;
  if (!real) real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT,
                                                                                "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0 &&
      implementation[EV_LINUX_DMABUF]) {
    if (original != implementation) {
      original = implementation;
      memcpy(patched, implementation, sizeof patched);
      patched[EV_BUFFER] = (void (*)(void))buffer_then_dmabuf;
    }
    implementation = patched;
  }
  return real(proxy, implementation, data);
}

typedef struct sd_bus_message sd_bus_message;

static int unnamed(void) {
  const char* dir = getenv("EKR_WL_DIR");
  char path[4096];
  if (!dir || snprintf(path, sizeof path, "%s/unnamed", dir) >= (int)sizeof path) return 0;
  return access(path, F_OK) == 0;
}

// xdpw answers Start with the output's name in "restore_data", which the portal keeps with the
// grant; under another key the portal drops it, keeps no grant, and the caller learns nothing
// of the output but the stream's "position", which xdpw 0.7.0 sends as (0, 0) for every one.
int sd_bus_message_append_basic(sd_bus_message* m, char type, const void* p) {
  static int (*real)(sd_bus_message*, char, const void*) = 0;
  if (!real)
    real = (int (*)(sd_bus_message*, char, const void*))dlsym(RTLD_NEXT,
                                                               "sd_bus_message_append_basic");
  if (type == 's' && strcmp((const char*)p, "restore_data") == 0 && unnamed())
    p = "ekr_dropped_restore_data";
  return real(m, type, p);
}
