// Monitors and top-level windows through XCB. These queries run on the command worker while
// GTK talks to the same server on its own thread. Xlib reports protocol errors (a window that
// vanished between two requests) through one process-wide handler that GDK swaps in and out
// for its error traps, so no handler of ours could be in place reliably; XCB hands each
// error back with the reply it belongs to and touches no process-wide state.
#include <iconv.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xinerama.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform/capture_api.hpp"
#include "platform/display.hpp"
#include "platform/linux/wayland_outputs.hpp"
#include "text/text.hpp"

namespace ekr::platform {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
// XCB replies and errors are plain malloc'd blocks.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits for a reply; an error (the window is gone, the extension refused) is simply no reply.
template <class T, class Cookie>
Reply<T> reply_of(xcb_connection_t* c, Cookie cookie,
                  T* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
  xcb_generic_error_t* error = nullptr;
  Reply<T> r(wait(c, cookie, &error));
  std::free(error);
  return r;
}

// One connection to the X server for the length of one call.
class XConnection {
 public:
  XConnection() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    // A busy X server refuses some connections made in quick succession (seen with Xvfb and
    // Xephyr); a short retry keeps one refused connect from emptying a monitor list.
    for (int attempt = 0;; ++attempt) {
      int screen = 0;
      xcb_connection_t* c = xcb_connect(name, &screen);
      if (!xcb_connection_has_error(c)) {
        conn_ = c;
        screen_ = screen;
        break;
      }
      xcb_disconnect(c);
      if (attempt == 4) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
    }
    int n = 0;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_)); it.rem;
         xcb_screen_next(&it), ++n) {
      if (n == 0) first_root_ = it.data->root;
      if (n == screen_) root_ = it.data->root;
    }
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() {
    if (conn_) xcb_disconnect(conn_);
  }

  [[nodiscard]] xcb_connection_t* get() const { return conn_; }
  // The root window of the display's screen, and of screen 0 (which holds the resources).
  [[nodiscard]] xcb_window_t root() const { return root_; }
  [[nodiscard]] xcb_window_t first_root() const { return first_root_; }
  [[nodiscard]] bool usable() const {
    return conn_ && root_ != XCB_WINDOW_NONE && !xcb_connection_has_error(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  int screen_ = 0;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_window_t first_root_ = XCB_WINDOW_NONE;
};

struct Property {
  xcb_atom_t type = XCB_ATOM_NONE;
  uint8_t format = 0;
  Reply<xcb_get_property_reply_t> reply;

  [[nodiscard]] std::string_view bytes() const {
    return {static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
  }
  // Format-32 values travel as 32-bit words.
  [[nodiscard]] std::span<const uint32_t> words() const {
    return {static_cast<const uint32_t*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
  }
};

// The property if it is there and of the type asked for (XCB_ATOM_ANY: any type).
std::optional<Property> get_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property,
                                     xcb_atom_t type) {
  // The length is in 32-bit units: 1 MiB covers any title or client list.
  auto r =
      reply_of(c, xcb_get_property(c, 0, w, property, type, 0, 1u << 18), xcb_get_property_reply);
  if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
  if (type != XCB_ATOM_ANY && r->type != type) return std::nullopt;
  Property p;
  p.type = r->type;
  p.format = r->format;
  p.reply = std::move(r);
  return p;
}

std::optional<std::vector<xcb_window_t>> get_window_list(xcb_connection_t* c, xcb_window_t w,
                                                         xcb_atom_t property) {
  auto p = get_property(c, w, property, XCB_ATOM_WINDOW);
  if (!p || p->format != 32) return std::nullopt;
  const auto words = p->words();
  return std::vector<xcb_window_t>(words.begin(), words.end());
}

std::optional<uint32_t> get_cardinal(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property) {
  auto p = get_property(c, w, property, XCB_ATOM_CARDINAL);
  if (!p || p->format != 32 || p->words().empty()) return std::nullopt;
  return p->words()[0];
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The ISO 8859 part whose right half an "ESC - F" designation names; nullptr for sets
// we do not know.
const char* iso8859_for(char final_byte) {
  switch (final_byte) {
    case 'A':
      return "ISO-8859-1";
    case 'B':
      return "ISO-8859-2";
    case 'C':
      return "ISO-8859-3";
    case 'D':
      return "ISO-8859-4";
    case 'F':
      return "ISO-8859-7";
    case 'G':
      return "ISO-8859-6";
    case 'H':
      return "ISO-8859-8";
    case 'L':
      return "ISO-8859-5";
    case 'M':
      return "ISO-8859-9";
    case 'b':
      return "ISO-8859-15";
    default:
      return nullptr;
  }
}

// Bytes of the right half (0xA0-0xFF) in the named set, as UTF-8.
std::string right_half_to_utf8(std::string_view bytes, const char* charset) {
  if (!charset) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) out += kReplacement;
    return out;
  }
  if (std::strcmp(charset, "ISO-8859-1") == 0) return latin1_to_utf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return right_half_to_utf8(bytes, nullptr);
  std::string in(bytes), out(bytes.size() * 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  std::size_t in_left = in.size(), out_left = out.size();
  while (in_left > 0) {
    if (::iconv(cd, &src, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) break;
    // A byte the set leaves undefined: mark it and go on.
    if (out_left < kReplacement.size()) break;
    std::memcpy(dst, kReplacement.data(), kReplacement.size());
    dst += kReplacement.size();
    out_left -= kReplacement.size();
    ++src;
    --in_left;
  }
  ::iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// COMPOUND_TEXT, the ISO 2022 form old toolkits put into WM_NAME: ASCII on the left, the
// right half of Latin-1 until an "ESC - F" names another ISO 8859 part, and UTF-8 between
// "ESC % G" and "ESC % @". Characters of sets we cannot name come out as U+FFFD.
std::string compound_text_to_utf8(std::string_view s) {
  std::string out;
  const char* right = "ISO-8859-1";
  bool left_ascii = true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      const std::string_view rest = s.substr(i);
      if (rest.starts_with("\x1B%G")) {
        const std::size_t end = s.find("\x1B%@", i + 3);
        const std::size_t stop = end == std::string_view::npos ? s.size() : end;
        out += text::decode_lossy(s.substr(i + 3, stop - i - 3));
        i = end == std::string_view::npos ? s.size() : end + 3;
        continue;
      }
      // Intermediate bytes, then one final byte, name the set being switched in.
      std::size_t j = i + 1;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      if (j >= s.size()) break;
      const std::string_view intermediates = s.substr(i + 1, j - i - 1);
      const char final_byte = s[j];
      if (intermediates == "-") {
        right = iso8859_for(final_byte);
      } else if (intermediates == "(") {
        left_ascii = final_byte == 'B';
      } else if (intermediates.starts_with("$")) {
        // A multibyte set into either half.
        if (intermediates.find(')') != std::string_view::npos)
          right = nullptr;
        else
          left_ascii = false;
      }
      i = j + 1;
      continue;
    }
    if (c >= 0xA0) {
      std::size_t j = i;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0xA0) ++j;
      out += right_half_to_utf8(s.substr(i, j - i), right);
      i = j;
      continue;
    }
    if (c < 0x80) {
      if (left_ascii || c <= 0x20 || c == 0x7F)
        out += static_cast<char>(c);
      else
        out += kReplacement;
    }
    ++i;  // C1 controls (0x80-0x9F) carry no text
  }
  return out;
}

struct Atoms {
  xcb_atom_t net_wm_name = XCB_ATOM_NONE, utf8_string = XCB_ATOM_NONE,
             compound_text = XCB_ATOM_NONE, net_wm_pid = XCB_ATOM_NONE,
             net_client_list = XCB_ATOM_NONE, net_client_list_stacking = XCB_ATOM_NONE;
  explicit Atoms(xcb_connection_t* c) {
    const std::pair<const char*, xcb_atom_t*> wanted[] = {
        {"_NET_WM_NAME", &net_wm_name},
        {"UTF8_STRING", &utf8_string},
        {"COMPOUND_TEXT", &compound_text},
        {"_NET_WM_PID", &net_wm_pid},
        {"_NET_CLIENT_LIST", &net_client_list},
        {"_NET_CLIENT_LIST_STACKING", &net_client_list_stacking}};
    // All asked for at once, then the answers collected: one round trip instead of six.
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& [name, _] : wanted)
      cookies.push_back(xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name));
    for (std::size_t k = 0; k < cookies.size(); ++k) {
      if (auto r = reply_of(c, cookies[k], xcb_intern_atom_reply)) *wanted[k].second = r->atom;
    }
  }
};

// The title as valid UTF-8: _NET_WM_NAME first, then the legacy WM_NAME in whatever encoding
// its type names. Titles are handed to JSON, which refuses broken UTF-8.
std::string window_title(xcb_connection_t* c, xcb_window_t w, const Atoms& atoms) {
  if (auto p = get_property(c, w, atoms.net_wm_name, atoms.utf8_string); p && p->format == 8) {
    if (const auto raw = p->bytes(); !raw.empty()) return text::decode_lossy(raw);
  }
  auto p = get_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  if (!p || p->format != 8) return {};
  const std::string_view raw = p->bytes();
  if (p->type == atoms.compound_text) return compound_text_to_utf8(raw);
  // STRING is Latin-1 by the book, but many programs put UTF-8 there.
  if (p->type == XCB_ATOM_STRING && !text::is_valid_utf8(raw)) return latin1_to_utf8(raw);
  return text::decode_lossy(raw);
}

std::vector<xcb_window_t> children_of(xcb_connection_t* c, xcb_window_t w) {
  auto r = reply_of(c, xcb_query_tree(c, w), xcb_query_tree_reply);
  if (!r) return {};
  const xcb_window_t* kids = xcb_query_tree_children(r.get());
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(r.get()));
}

// Without a window manager a toolkit may title an inner window instead of the top-level one.
std::string first_title_below(xcb_connection_t* c, xcb_window_t w, const Atoms& atoms, int depth) {
  if (depth > 4) return {};
  for (xcb_window_t child : children_of(c, w)) {
    if (auto t = window_title(c, child, atoms); !t.empty()) return t;
    if (auto t = first_title_below(c, child, atoms, depth + 1); !t.empty()) return t;
  }
  return {};
}

std::vector<RawWindow> collect_windows(xcb_connection_t* c, xcb_window_t root) {
  const Atoms atoms(c);
  std::vector<RawWindow> out;
  const auto add = [&](xcb_window_t w, std::string title) {
    out.push_back(
        {std::move(title), static_cast<uint64_t>(w), get_cardinal(c, w, atoms.net_wm_pid)});
  };

  // The window manager's list, in the order a taskbar shows it (stable, unlike stacking).
  auto managed = get_window_list(c, root, atoms.net_client_list);
  if (!managed) managed = get_window_list(c, root, atoms.net_client_list_stacking);
  if (managed) {
    for (xcb_window_t w : *managed) add(w, window_title(c, w, atoms));
    return out;
  }

  // No window manager: the root's mapped children are the top-level windows.
  for (xcb_window_t w : children_of(c, root)) {
    auto attrs = reply_of(c, xcb_get_window_attributes(c, w), xcb_get_window_attributes_reply);
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE || attrs->override_redirect) continue;
    std::string title = window_title(c, w, atoms);
    if (title.empty()) title = first_title_below(c, w, atoms, 0);
    add(w, std::move(title));
  }
  return out;
}

// Xft.dpi from the resource database (the RESOURCE_MANAGER text on the first screen's root),
// the setting desktops use for scaling; 1.0 without it. A line naming Xft exactly wins over a
// loose "*dpi".
double resource_scale(xcb_connection_t* c, xcb_window_t first_root) {
  auto p = get_property(c, first_root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING);
  if (!p || p->format != 8) return 1.0;
  std::optional<double> exact, loose;
  for (const auto& line : text::split_lines(p->bytes())) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = text::trim(std::string_view(line).substr(0, colon));
    const std::string value = text::trim(std::string_view(line).substr(colon + 1));
    double dpi = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    if (ec != std::errc() || dpi <= 0) continue;
    if (name == "Xft.dpi" || name == "Xft.Dpi")
      exact = dpi;
    else if (name == "*dpi" || name == "*Dpi" || name == "*.dpi" || name == "*.Dpi")
      loose = dpi;
  }
  if (exact) return *exact / 96.0;
  if (loose) return *loose / 96.0;
  return 1.0;
}

bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, ext);
  return data && data->present;
}

std::optional<RawMonitorList> randr_monitors(xcb_connection_t* c, xcb_window_t root, double scale) {
  if (!has_extension(c, &xcb_randr_id)) return std::nullopt;
  auto version = reply_of(c, xcb_randr_query_version(c, 1, 5), xcb_randr_query_version_reply);
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 5))
    return std::nullopt;
  auto monitors = reply_of(c, xcb_randr_get_monitors(c, root, 1), xcb_randr_get_monitors_reply);
  if (!monitors) return std::nullopt;

  std::vector<const xcb_randr_monitor_info_t*> infos;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
       xcb_randr_monitor_info_next(&it))
    infos.push_back(it.data);
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (const auto* m : infos) names.push_back(xcb_get_atom_name(c, m->name));

  RawMonitorList list;
  for (std::size_t k = 0; k < infos.size(); ++k) {
    const xcb_randr_monitor_info_t& m = *infos[k];
    RawMonitor rm;
    if (auto name = reply_of(c, names[k], xcb_get_atom_name_reply)) {
      rm.device_name = text::decode_lossy(
          std::string_view(xcb_get_atom_name_name(name.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))));
    }
    rm.width = m.width;
    rm.height = m.height;
    rm.x = m.x;
    rm.y = m.y;
    rm.scale = scale;
    if (m.primary && !list.primary_origin) list.primary_origin = {{m.x, m.y}};
    list.monitors.push_back(std::move(rm));
  }
  return list;
}

std::vector<RawMonitor> xinerama_heads(xcb_connection_t* c, double scale) {
  std::vector<RawMonitor> heads;
  if (!has_extension(c, &xcb_xinerama_id)) return heads;
  auto active = reply_of(c, xcb_xinerama_is_active(c), xcb_xinerama_is_active_reply);
  if (!active || !active->state) return heads;
  auto screens = reply_of(c, xcb_xinerama_query_screens(c), xcb_xinerama_query_screens_reply);
  if (!screens) return heads;
  const xcb_xinerama_screen_info_t* info = xcb_xinerama_query_screens_screen_info(screens.get());
  const int n = xcb_xinerama_query_screens_screen_info_length(screens.get());
  for (int i = 0; i < n; ++i) {
    RawMonitor head;
    head.width = info[i].width;
    head.height = info[i].height;
    head.x = info[i].x_org;
    head.y = info[i].y_org;
    head.scale = scale;
    heads.push_back(std::move(head));
  }
  return heads;
}

}  // namespace

std::optional<RawMonitorList> read_monitors() {
  // On Wayland the compositor is the one that knows; XWayland may not even run.
  if (capture_api() == CaptureApi::PipeWire) return read_wayland_outputs();
  XConnection x;
  if (!x.usable()) return std::nullopt;
  xcb_connection_t* c = x.get();
  const double scale = resource_scale(c, x.first_root());
  auto randr = randr_monitors(c, x.root(), scale);
  // Nested servers (Xephyr +xinerama) may know their heads only through Xinerama.
  auto heads = xinerama_heads(c, scale);
  RawMonitorList list;
  if (randr && randr->monitors.size() >= heads.size() && !randr->monitors.empty()) {
    list = std::move(*randr);
  } else if (!heads.empty()) {
    list.monitors = std::move(heads);
    if (randr) list.primary_origin = randr->primary_origin;
  } else if (randr) {
    list = std::move(*randr);
  }
  if (!x.usable()) return std::nullopt;
  return list;
}

std::vector<RawWindow> read_windows() {
  XConnection x;
  if (!x.usable()) return {};
  auto windows = collect_windows(x.get(), x.root());
  if (!x.usable()) return {};
  return windows;
}

}  // namespace ekr::platform
