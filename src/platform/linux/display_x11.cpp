#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/display.hpp"
#include "sources/text.hpp"

// Xlib last: its macros (None, Status, Bool...) must not leak into the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

namespace ekr::platform {

namespace {

// Xlib reports protocol errors through one process-wide handler whose default prints and
// exits, and GDK's handler exits too. While any of our connections is open we put handlers
// in front that swallow the errors of our connections (the failing call then simply reports
// nothing) and pass every other connection's errors on to whoever was there before.
std::mutex g_handler_mutex;
int g_handler_users = 0;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::vector<Display*> g_our_displays;
// Set while this thread is inside XOpenDisplay, before the display has an exit handler.
thread_local std::jmp_buf* t_opening = nullptr;

bool is_ours(Display* display) {
  return std::ranges::find(g_our_displays, display) != g_our_displays.end();
}

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handler_mutex);
    if (is_ours(display)) return 0;
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

// A lost connection must not end the program. Once a display exists its exit handler
// (on_io_exit) takes over and Xlib fails every later call on it; inside XOpenDisplay there is
// no display to hang a handler on yet, so we jump back out of the half-built connection.
int on_io_error(Display* display) {
  if (t_opening) std::longjmp(*t_opening, 1);
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_handler_mutex);
    if (is_ours(display)) return 0;
    previous = g_previous_io_handler;
  }
  return previous ? previous(display) : 0;
}

void on_io_exit(Display*, void* broken) { *static_cast<bool*>(broken) = true; }

Display* open_display_once(const char* name) {
  std::jmp_buf jump;
  Display* display = nullptr;
  t_opening = &jump;
  // Nothing with a destructor lives between here and the jump; a connection that died while
  // opening is abandoned to Xlib.
  if (setjmp(jump) == 0) display = XOpenDisplay(name);
  t_opening = nullptr;
  return display;
}

// A busy X server refuses some connections made in quick succession (seen with Xvfb and
// Xephyr); a short retry keeps one refused connect from emptying a monitor list.
Display* open_display(const char* name) {
  for (int attempt = 0;; ++attempt) {
    if (Display* d = open_display_once(name)) return d;
    if (attempt == 4) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
}

void install_handlers() {
  std::lock_guard lock(g_handler_mutex);
  if (g_handler_users++ > 0) return;
  g_previous_handler = XSetErrorHandler(on_x_error);
  g_previous_io_handler = XSetIOErrorHandler(on_io_error);
}

void uninstall_handlers() {
  std::lock_guard lock(g_handler_mutex);
  if (--g_handler_users > 0) return;
  // Someone who replaced our handlers meanwhile keeps theirs.
  if (XErrorHandler current = XSetErrorHandler(g_previous_handler); current != on_x_error)
    XSetErrorHandler(current);
  if (XIOErrorHandler current = XSetIOErrorHandler(g_previous_io_handler); current != on_io_error)
    XSetIOErrorHandler(current);
  g_previous_handler = nullptr;
  g_previous_io_handler = nullptr;
}

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// One connection to the X server for the length of one call.
class XConnection {
 public:
  XConnection() {
    install_handlers();
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    display_ = open_display(name);
    if (!display_) return;
    {
      std::lock_guard lock(g_handler_mutex);
      g_our_displays.push_back(display_);
    }
    XSetIOErrorExitHandler(display_, on_io_exit, broken_.get());
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() {
    // Errors still queued are delivered during the close, so stay registered until after it.
    if (display_) XCloseDisplay(display_);
    {
      std::lock_guard lock(g_handler_mutex);
      if (display_) std::erase(g_our_displays, display_);
    }
    uninstall_handlers();
  }

  [[nodiscard]] Display* get() const { return display_; }
  [[nodiscard]] bool usable() const { return display_ && !*broken_; }

 private:
  Display* display_ = nullptr;
  // Heap-held so the address given to Xlib stays put.
  std::unique_ptr<bool> broken_ = std::make_unique<bool>(false);
};

struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  XPtr<unsigned char> data;
};

std::optional<Property> get_property(Display* d, Window w, Atom property, Atom type) {
  Property p;
  unsigned long bytes_after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units: 1 MiB covers any title or client list.
  if (XGetWindowProperty(d, w, property, 0, 1L << 18, False, type, &p.type, &p.format, &p.count,
                         &bytes_after, &data) != Success)
    return std::nullopt;
  p.data.reset(data);
  if (p.type == None || !p.data) return std::nullopt;
  return p;
}

// Format-32 properties arrive as an array of long, whatever the long's width.
std::optional<std::vector<Window>> get_window_list(Display* d, Window w, Atom property) {
  auto p = get_property(d, w, property, XA_WINDOW);
  if (!p || p->format != 32) return std::nullopt;
  const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
  return std::vector<Window>(items, items + p->count);
}

std::optional<unsigned long> get_cardinal(Display* d, Window w, Atom property) {
  auto p = get_property(d, w, property, XA_CARDINAL);
  if (!p || p->format != 32 || p->count < 1) return std::nullopt;
  return *reinterpret_cast<const unsigned long*>(p->data.get());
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

struct Atoms {
  Atom net_wm_name, utf8_string, compound_text, net_wm_pid, net_client_list,
      net_client_list_stacking;
  explicit Atoms(Display* d)
      : net_wm_name(XInternAtom(d, "_NET_WM_NAME", False)),
        utf8_string(XInternAtom(d, "UTF8_STRING", False)),
        compound_text(XInternAtom(d, "COMPOUND_TEXT", False)),
        net_wm_pid(XInternAtom(d, "_NET_WM_PID", False)),
        net_client_list(XInternAtom(d, "_NET_CLIENT_LIST", False)),
        net_client_list_stacking(XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False)) {}
};

// The title as valid UTF-8: _NET_WM_NAME first, then the legacy WM_NAME in whatever encoding
// its type names. Titles are handed to JSON, which refuses broken UTF-8.
std::string window_title(Display* d, Window w, const Atoms& atoms) {
  if (auto p = get_property(d, w, atoms.net_wm_name, atoms.utf8_string); p && p->format == 8) {
    std::string_view raw(reinterpret_cast<const char*>(p->data.get()), p->count);
    if (!raw.empty()) return text::decode_lossy(raw);
  }
  auto p = get_property(d, w, XA_WM_NAME, AnyPropertyType);
  if (!p || p->format != 8) return {};
  std::string_view raw(reinterpret_cast<const char*>(p->data.get()), p->count);
  if (p->type == atoms.compound_text) {
    XTextProperty tp{p->data.get(), p->type, p->format, p->count};
    char** list = nullptr;
    int n = 0;
    std::string out;
    if (Xutf8TextPropertyToTextList(d, &tp, &list, &n) >= Success && list) {
      if (n > 0 && list[0]) out = list[0];
      XFreeStringList(list);
    }
    return text::decode_lossy(out);
  }
  // STRING is Latin-1 by the book, but many programs put UTF-8 there.
  if (p->type == XA_STRING && !text::is_valid_utf8(raw)) return latin1_to_utf8(raw);
  return text::decode_lossy(raw);
}

std::vector<Window> children_of(Display* d, Window w) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {};
  XPtr<Window> owner(kids);
  return std::vector<Window>(kids, kids + n);
}

// Without a window manager a toolkit may title an inner window instead of the top-level one.
std::string first_title_below(Display* d, Window w, const Atoms& atoms, int depth) {
  if (depth > 4) return {};
  for (Window child : children_of(d, w)) {
    if (auto t = window_title(d, child, atoms); !t.empty()) return t;
    if (auto t = first_title_below(d, child, atoms, depth + 1); !t.empty()) return t;
  }
  return {};
}

std::vector<RawWindow> collect_windows(Display* d) {
  const Atoms atoms(d);
  const Window root = DefaultRootWindow(d);
  const auto own_pid = static_cast<unsigned long>(::getpid());
  const auto is_own = [&](Window w) { return get_cardinal(d, w, atoms.net_wm_pid) == own_pid; };

  std::vector<RawWindow> out;
  const auto add = [&](Window w, std::string title) {
    if (title.empty() || is_own(w)) return;
    out.push_back({std::move(title), static_cast<uint64_t>(w)});
  };

  // The window manager's list, in the order a taskbar shows it (stable, unlike stacking).
  auto managed = get_window_list(d, root, atoms.net_client_list);
  if (!managed) managed = get_window_list(d, root, atoms.net_client_list_stacking);
  if (managed) {
    for (Window w : *managed) add(w, window_title(d, w, atoms));
    return out;
  }

  // No window manager: the root's mapped children are the top-level windows.
  for (Window w : children_of(d, root)) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) continue;
    if (attrs.map_state != IsViewable || attrs.override_redirect) continue;
    std::string title = window_title(d, w, atoms);
    if (title.empty()) title = first_title_below(d, w, atoms, 0);
    add(w, std::move(title));
  }
  return out;
}

// Xft.dpi from the resource database, the setting desktops use for scaling; 1.0 without it.
double resource_scale(Display* d) {
  const char* resources = XResourceManagerString(d);
  if (!resources) return 1.0;
  XrmInitialize();
  XrmDatabase db = XrmGetStringDatabase(resources);
  if (!db) return 1.0;
  double scale = 1.0;
  char* type = nullptr;
  XrmValue value{};
  if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
    const std::string_view s(value.addr);
    double dpi = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), dpi);
    if (ec == std::errc() && dpi > 0) scale = dpi / 96.0;
  }
  XrmDestroyDatabase(db);
  return scale;
}

std::optional<RawMonitorList> randr_monitors(Display* d, double scale) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  if (!XRRQueryVersion(d, &major, &minor) || major < 1 || (major == 1 && minor < 5))
    return std::nullopt;
  int n = 0;
  XRRMonitorInfo* raw = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  if (!raw) return std::nullopt;
  RawMonitorList list;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = raw[i];
    RawMonitor rm;
    if (XPtr<char> name(XGetAtomName(d, m.name)); name)
      rm.device_name = text::decode_lossy(name.get());
    rm.width = static_cast<uint32_t>(std::max(m.width, 0));
    rm.height = static_cast<uint32_t>(std::max(m.height, 0));
    rm.x = m.x;
    rm.y = m.y;
    rm.scale = scale;
    if (m.primary && !list.primary_origin) list.primary_origin = {{m.x, m.y}};
    list.monitors.push_back(std::move(rm));
  }
  XRRFreeMonitors(raw);
  return list;
}

std::vector<RawMonitor> xinerama_heads(Display* d, double scale) {
  std::vector<RawMonitor> heads;
  int event_base = 0, error_base = 0;
  if (!XineramaQueryExtension(d, &event_base, &error_base) || !XineramaIsActive(d)) return heads;
  int n = 0;
  XPtr<XineramaScreenInfo> screens(XineramaQueryScreens(d, &n));
  if (!screens) return heads;
  for (int i = 0; i < n; ++i) {
    const XineramaScreenInfo& s = screens.get()[i];
    RawMonitor head;
    head.width = static_cast<uint32_t>(std::max<int>(s.width, 0));
    head.height = static_cast<uint32_t>(std::max<int>(s.height, 0));
    head.x = s.x_org;
    head.y = s.y_org;
    head.scale = scale;
    heads.push_back(std::move(head));
  }
  return heads;
}

}  // namespace

std::optional<RawMonitorList> read_monitors() {
  XConnection x;
  if (!x.usable()) return std::nullopt;
  Display* d = x.get();
  const double scale = resource_scale(d);
  auto randr = randr_monitors(d, scale);
  // Nested servers (Xephyr +xinerama) may know their heads only through Xinerama.
  auto heads = xinerama_heads(d, scale);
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
  auto windows = collect_windows(x.get());
  if (!x.usable()) return {};
  return windows;
}

std::optional<uint64_t> find_window_by_title(const std::string& title) {
  for (const auto& w : read_windows())
    if (w.title == title) return w.id;
  return std::nullopt;
}

}  // namespace ekr::platform
