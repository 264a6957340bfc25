// Global keys on X11: XGrabKey on the root window over a private XCB connection, read on a
// thread of its own, so neither GTK's connection nor its thread is involved.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/global_keys.hpp"
#include "platform/process.hpp"

namespace ekr::platform {
namespace {

constexpr uint16_t kLock = XCB_MOD_MASK_LOCK;
constexpr uint16_t kNumLock = XCB_MOD_MASK_2;
// Caps Lock and Num Lock change the state of every press: each combination is taken with
// all four of theirs.
constexpr uint16_t kLockStates[] = {0, kLock, kNumLock, kLock | kNumLock};
// Masks the lock bits out of an event's state before it is compared: Ctrl with Num Lock on arrives
// as 0x14 and becomes 0x04.
constexpr uint16_t kMeaningful =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The X error for a combination that another client has already grabbed.
constexpr uint8_t kBadAccess = 10;

// The key's keysym (X11/keysymdef.h values), 0 for none.
uint32_t keysym_of(const std::string& key) {
  // Letters use the lower-case keysym, which sits on the key's unshifted level: "A" gives 0x61.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z')
    return static_cast<uint32_t>(key[0] - 'A' + 'a');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return static_cast<uint32_t>(key[0]);
  if (key.size() >= 2 && key[0] == 'F') {
    const int n = std::atoi(key.c_str() + 1);
    // The F-key keysyms are consecutive: "F5" gives 0xffbe + 4 = 0xffc2. A plain "F" was already
    // taken as a letter above.
    if (n >= 1 && n <= 24) return 0xffbe + static_cast<uint32_t>(n - 1);
  }
  static const std::map<std::string, uint32_t> named = {
      {"Space", 0x20},    {"Print", 0xff61},  {"Pause", 0xff13},
      {"Insert", 0xff63}, {"Delete", 0xffff}, {"Home", 0xff50},
      {"End", 0xff57},    {"PageUp", 0xff55}, {"PageDown", 0xff56}};
  const auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

uint16_t modifiers_of(const KeyCombo& c) {
  uint16_t m = 0;
  if (c.shift) m |= XCB_MOD_MASK_SHIFT;
  if (c.ctrl) m |= XCB_MOD_MASK_CONTROL;
  if (c.alt) m |= XCB_MOD_MASK_1;
  if (c.super) m |= XCB_MOD_MASK_4;
  return m;
}

// Callers' threads grab and release while thread_ reads events from the same connection, which XCB
// allows. mutex_ guards only the table of grabs that both sides use.
class X11Keys final : public GlobalKeys {
 public:
  X11Keys(xcb_connection_t* conn, xcb_window_t root, UniqueFd wake_read, UniqueFd wake_write,
          Pressed pressed)
      : conn_(conn),
        root_(root),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        pressed_(std::move(pressed)),
        thread_([this] { loop(); }) {}

  // The order matters: set the flag, wake the poll that has no timeout, join, and only then
  // disconnect, since the loop uses conn_ until it ends. It must not run inside pressed_, as the
  // thread would then join itself.
  ~X11Keys() override {
    stop_.store(true);
    const char b = 1;
    while (::write(static_cast<int>(wake_write_.get()), &b, 1) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
    xcb_disconnect(conn_);  // lets go of every grab
  }

  // Replaces whatever the id held. The old grab is let go first, so a failure leaves the id with
  // no combination at all.
  std::expected<void, GrabError> grab(int id, const KeyCombo& combo) override {
    std::lock_guard lock(mutex_);
    release_locked(id);
    const uint32_t sym = keysym_of(combo.key);
    const xcb_keycode_t code = sym ? keycode_of(sym) : 0;
    if (code == 0) return std::unexpected(GrabError{GrabFailure::NoKey, combo.key});
    const uint16_t mods = modifiers_of(combo);
    std::vector<xcb_void_cookie_t> cookies;
    // All four requests go out before any answer is awaited. For Ctrl alone the masks are 4, 6, 20
    // and 22.
    for (uint16_t extra : kLockStates)
      cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, mods | extra, code,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<GrabError> failed;
    for (auto c : cookies) {
      // Every cookie is checked even after a failure, so no error stays behind in XCB. The first
      // one decides what is reported.
      if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
        if (!failed)
          failed = e->error_code == kBadAccess
                       ? GrabError{GrabFailure::Taken, "BadAccess"}
                       : GrabError{GrabFailure::Failed,
                                   "XGrabKey: błąd X " + std::to_string(e->error_code)};
        std::free(e);
      }
    }
    if (failed) {
      // Those of the four we did get go back, so nothing of it stays half taken.
      for (uint16_t extra : kLockStates) xcb_ungrab_key(conn_, code, root_, mods | extra);
      xcb_flush(conn_);
      return std::unexpected(*failed);
    }
    grabs_[id] = {code, mods, 0, false};
    return {};
  }

  void release(int id) override {
    std::lock_guard lock(mutex_);
    release_locked(id);
  }

 private:
  struct Grab {
    xcb_keycode_t code;
    uint16_t mods;
    // Server time of the last release in milliseconds; 0 means none seen yet.
    xcb_timestamp_t released_at;
    bool down;
  };

  // The caller must hold mutex_. An unknown id is ignored.
  void release_locked(int id) {
    const auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    for (uint16_t extra : kLockStates)
      xcb_ungrab_key(conn_, it->second.code, root_, it->second.mods | extra);
    // Ungrabbing has no reply to wait for, so without a flush the requests could stay in the
    // output buffer.
    xcb_flush(conn_);
    grabs_.erase(it);
  }

  // Asks the server for its current mapping on each call. Returns 0 when no key carries the
  // keysym, which is unambiguous because X keycodes start at 8.
  xcb_keycode_t keycode_of(uint32_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const uint8_t first = setup->min_keycode;
    const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, first, count), nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int per = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    // The unshifted level first: that is the key the combination names.
    for (int level = 0; level < per && !found; ++level) {
      for (int k = 0; k < count; ++k) {
        // The table has one row of `per` keysyms for each keycode: with first 8 and per 7, level 0
        // of keycode 38 is at (38 - 8) * 7 = 210.
        if (syms[k * per + level] == sym) {
          found = static_cast<xcb_keycode_t>(first + k);
          break;
        }
      }
    }
    std::free(reply);
    return found;
  }

  void loop() {
    const int xfd = xcb_get_file_descriptor(conn_);
    while (!stop_.load()) {
      pollfd p[2] = {{xfd, POLLIN, 0}, {static_cast<int>(wake_read_.get()), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      // Anything on the pipe means shutdown, so the byte itself is never read.
      if (p[1].revents) return;
      // Takes all queued events, because those XCB has already read no longer make the descriptor
      // readable.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_)) return;  // the display went away
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // The top bit only marks events sent by another client, so it is dropped before the type is
    // compared.
    const uint8_t type = ev->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
    const uint16_t mods = k->state & kMeaningful;
    int fire = -1;
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, g] : grabs_) {
        if (g.code != k->detail) continue;
        // Modifiers are not compared on release: the user may let go of Ctrl before the key, and
        // the grab must still count as up.
        if (type == XCB_KEY_RELEASE) {
          g.released_at = k->time;
          g.down = false;
          continue;
        }
        if (g.mods != mods) continue;
        // A held key repeats as a release and a press at the same instant: not a new press.
        const bool repeat = g.released_at != 0 && k->time - g.released_at <= 1;
        if (!g.down && !repeat) fire = id;
        g.down = true;
      }
    }
    // Called with mutex_ free, so the callback may itself call grab or release. As -1 stands for
    // no match, ids must not be negative.
    if (fire >= 0 && pressed_) pressed_(fire);
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  UniqueFd wake_read_, wake_write_;
  Pressed pressed_;
  std::mutex mutex_;
  std::map<int, Grab> grabs_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started after everything it uses exists
};

}  // namespace

// The callback later runs on the key-reading thread, not on the caller's. From make_unique on, the
// object owns the connection and both pipe ends.
std::expected<std::unique_ptr<GlobalKeys>, std::string> GlobalKeys::open(Pressed pressed) {
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  if (!conn || xcb_connection_has_error(conn)) {
    // xcb_connect returns an object even when connecting fails, and that object still has to be
    // freed.
    if (conn) xcb_disconnect(conn);
    return std::unexpected("brak połączenia z ekranem X");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // The display name selects the screen: ":0.1" gives 1, so the iterator moves once.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(conn);
    return std::unexpected("brak ekranu X");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    xcb_disconnect(conn);
    return std::unexpected("pipe2");
  }
  return std::make_unique<X11Keys>(conn, it.data->root, UniqueFd(wake[0]), UniqueFd(wake[1]),
                                   std::move(pressed));
}

}  // namespace ekr::platform
