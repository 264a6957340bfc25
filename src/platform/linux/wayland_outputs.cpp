// Monitors on Wayland: the wl_output globals with their current mode (pixels), placed by
// xdg-output in the compositor's space (wl_output's own position is 0,0 on many desktops).
#include "platform/linux/wayland_outputs.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xdg-output-client.h"

namespace ekr::platform {
namespace {

struct Output {
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  uint32_t global = 0;
  RawMonitor monitor;
  int32_t logical_width = 0, logical_height = 0;
};

struct Registry {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* xdg_manager = nullptr;
  bool layer_shell = false;
};

const zxdg_output_v1_listener kXdgOutputListener = {
    // logical_position
    [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
      auto* o = static_cast<Output*>(data);
      o->monitor.x = x;
      o->monitor.y = y;
    },
    // logical_size: the size in pixels comes from the mode; the two give the scale, which
    // wl_output's whole-number factor misses on fractionally scaled outputs
    [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
      auto* o = static_cast<Output*>(data);
      o->logical_width = width;
      o->logical_height = height;
    },
    // done
    [](void*, zxdg_output_v1*) {},
    // name: the connector's name where wl_output is older than version 4 (mutter 43)
    [](void* data, zxdg_output_v1*, const char* name) {
      auto* o = static_cast<Output*>(data);
      if (name && *name && !o->monitor.device_name) o->monitor.device_name = name;
    },
    // description
    [](void*, zxdg_output_v1*, const char*) {},
};

const wl_output_listener kOutputListener = {
    // geometry
    [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
       const char*, int32_t) {
      auto* o = static_cast<Output*>(data);
      o->monitor.x = x;
      o->monitor.y = y;
    },
    // mode
    [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
      // A compositor may announce several modes; only the one flagged current with positive
      // dimensions sets the size.
      if (!(flags & WL_OUTPUT_MODE_CURRENT) || width <= 0 || height <= 0) return;
      auto* o = static_cast<Output*>(data);
      o->monitor.width = static_cast<uint32_t>(width);
      o->monitor.height = static_cast<uint32_t>(height);
    },
    // done
    [](void*, wl_output*) {},
    // scale
    [](void* data, wl_output*, int32_t factor) {
      if (factor > 0) static_cast<Output*>(data)->monitor.scale = factor;
    },
    // name (version 4)
    [](void* data, wl_output*, const char* name) {
      if (name && *name) static_cast<Output*>(data)->monitor.device_name = name;
    },
    // description (version 4)
    [](void*, wl_output*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
      auto* r = static_cast<Registry*>(data);
      if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) r->layer_shell = true;
      if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
        r->xdg_manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
            registry, name, &zxdg_output_manager_v1_interface, std::min(version, 2u)));
        return;
      }
      if (std::strcmp(interface, wl_output_interface.name) != 0) return;
      auto o = std::make_unique<Output>();
      o->global = name;
      o->proxy = static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
      if (!o->proxy) return;
      wl_output_add_listener(o->proxy, &kOutputListener, o.get());
      r->outputs.push_back(std::move(o));
    },
    [](void*, wl_registry*, uint32_t) {},
};

}  // namespace

namespace {

struct Read {
  RawMonitorList list;
  bool layer_shell = false;
};

std::optional<Read> read_registry() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return std::nullopt;
  Registry r;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &r);
  // The first round trip announces the globals, the second delivers each output's events
  // and the third xdg-output's.
  bool ok = wl_display_roundtrip(display) >= 0;
  if (ok && r.xdg_manager)
    for (auto& o : r.outputs) {
      o->xdg = zxdg_output_manager_v1_get_xdg_output(r.xdg_manager, o->proxy);
      if (o->xdg) zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o.get());
    }
  ok = ok && wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  RawMonitorList list;
  for (auto& o : r.outputs) {
    if (o->logical_width > 0 && o->logical_height > 0 && o->monitor.width > 0) {
      // A turned output has its mode across and its logical size upright.
      const bool turned =
          (o->logical_width > o->logical_height) != (o->monitor.width > o->monitor.height);
      if (turned) std::swap(o->monitor.width, o->monitor.height);
      o->monitor.scale =
          static_cast<double>(o->monitor.width) / static_cast<double>(o->logical_width);
    }
    if (o->monitor.width > 0 && o->monitor.height > 0) list.monitors.push_back(o->monitor);
    if (o->xdg) zxdg_output_v1_destroy(o->xdg);
    if (wl_output_get_version(o->proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
      wl_output_release(o->proxy);
    else
      wl_output_destroy(o->proxy);
  }
  if (r.xdg_manager) zxdg_output_manager_v1_destroy(r.xdg_manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!ok) return std::nullopt;
  place_logical_monitors_in_pixels(list.monitors);
  // Outputs come in the order the compositor announced them; left to right reads better.
  std::stable_sort(
      list.monitors.begin(), list.monitors.end(),
      [](const RawMonitor& a, const RawMonitor& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  return Read{std::move(list), r.layer_shell};
}

}  // namespace

std::optional<RawMonitorList> read_wayland_outputs() {
  auto read = read_registry();
  if (!read) return std::nullopt;
  return std::move(read->list);
}

bool wayland_has_layer_shell() {
  const auto read = read_registry();
  return read && read->layer_shell;
}

}  // namespace ekr::platform
