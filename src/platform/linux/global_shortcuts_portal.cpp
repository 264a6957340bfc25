// Global shortcuts on Wayland: the GlobalShortcuts portal, one portal session (its own
// GDBus connection) per set of shortcuts bound. The binds run on a thread of their own (a
// desktop may ask its user before it answers); Activated signals are read on another.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/global_keys.hpp"
#include "platform/linux/portal_session.hpp"

namespace ekr::platform {
namespace {

using portal::Variant;

// The form freedesktop's shortcut triggers take: modifiers CTRL, SHIFT, ALT, LOGO, then the keysym.
std::string portal_trigger(const KeyCombo& c) {
  std::string t;
  if (c.ctrl) t += "CTRL+";
  if (c.shift) t += "SHIFT+";
  if (c.alt) t += "ALT+";
  if (c.super) t += "LOGO+";
  static const std::map<std::string, std::string, std::less<>> keysyms = {
      {"Space", "space"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
  const auto it = keysyms.find(c.key);
  if (it != keysyms.end()) return t + it->second;
  // Letters are keysyms in lower case ("a"); F-keys, digits and the rest are their names.
  if (c.key.size() == 1 && c.key[0] >= 'A' && c.key[0] <= 'Z')
    return t + static_cast<char>(c.key[0] - 'A' + 'a');
  return t + c.key;
}

// a(sa{sv}) of what the desktop bound: each id and its "trigger_description".
std::vector<BoundShortcut> bound_of(GVariant* results) {
  std::vector<BoundShortcut> out;
  Variant list(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list.get());
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    Variant owned(props);
    const gchar* trigger = nullptr;
    g_variant_lookup(props, "trigger_description", "&s", &trigger);
    out.push_back({id, trigger ? trigger : ""});
  }
  return out;
}

class PortalKeys final : public ShortcutPortal {
 public:
  explicit PortalKeys(Activated activated) : activated_(std::move(activated)) {
    signal_ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(signal_ctx_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(signal_ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(signal_ctx_);
    });
    worker_ = std::thread([this] { work(); });
  }

  ~PortalKeys() override {
    {
      std::lock_guard l(jobs_mutex_);
      stopping_ = true;
      job_.reset();
    }
    jobs_changed_.notify_all();
    {
      // A bind the desktop has not answered yet (its user may be looking at a dialog)
      // ends now; a session begun after this sees stopping_.
      std::lock_guard l(session_mutex_);
      if (session_) session_->cancel();
    }
    worker_.join();
    end_session();
    // Quit from inside the loop: a quit before the thread has entered it would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, signal_ctx_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(signal_ctx_);
  }

  void bind(Pick pick, Answered answered) override {
    {
      std::lock_guard l(jobs_mutex_);
      job_ = Job{std::move(pick), std::move(answered)};
    }
    jobs_changed_.notify_all();
  }

 private:
  struct Job {
    Pick pick;
    Answered answered;
  };

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock l(jobs_mutex_);
        jobs_changed_.wait(l, [this] { return stopping_ || job_; });
        if (stopping_) return;
        job = std::move(*job_);
        job_.reset();
      }
      auto answer = run(job.pick);
      {
        std::lock_guard l(jobs_mutex_);
        if (stopping_) return;
      }
      job.answered(answer);
    }
  }

  std::expected<PortalAnswer, PortalError> run(const Pick& pick) {
    // A session's shortcuts are bound once: new ones take a new session (and connection).
    end_session();
    {
      // The portal's front end offers the interface only when a backend implements it.
      portal::PortalSession probe(portal::kGlobalShortcuts);
      if (auto r = probe.connect(); !r) return std::unexpected(PortalError{true, r.error()});
      if (probe.property("version") == 0)
        return std::unexpected(PortalError{true, "pulpit nie ma portalu GlobalShortcuts"});
    }
    auto owned = std::make_unique<portal::PortalSession>(portal::kGlobalShortcuts);
    portal::PortalSession* session = owned.get();
    {
      std::lock_guard l(session_mutex_);
      session_ = std::move(owned);
      if (stopping_now()) session->cancel();
    }
    auto failed = [](std::string text) {
      return std::unexpected(PortalError{false, std::move(text)});
    };
    if (auto r = session->connect(); !r) return failed(r.error());
    // Some backends (KDE Plasma 5.27) name the desktop's record of our shortcuts after the
    // session's token: the same token each time finds what the user bound there.
    if (auto r = session->create("ekranolog"); !r) return failed(r.error());
    subscribe(session->connection());
    const std::string handle = session->handle();
    {
      std::lock_guard l(session_mutex_);
      handle_ = handle;
    }
    auto list = [&] {
      return session->request(
          "ListShortcuts",
          [&](GVariantBuilder* o) { return g_variant_new("(oa{sv})", handle.c_str(), o); },
          std::chrono::seconds(5));
    };
    // What the desktop already knows of ours is the user's: those are not asked again.
    auto listed = list();
    PortalAnswer answer;
    answer.bound = listed ? bound_of(listed->get()) : std::vector<BoundShortcut>{};
    const auto wanted = pick(answer.bound);
    if (wanted.empty()) return answer;
    // The desktop may ask the user about new shortcuts in a dialog (GNOME); not for ever.
    uint32_t response = 0;
    auto bound = session->request(
        "BindShortcuts",
        [&](GVariantBuilder* o) {
          GVariantBuilder shortcuts;
          g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
          for (const auto& s : wanted) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&props, "{sv}", "description",
                                  g_variant_new_string(s.description.c_str()));
            if (s.preferred)
              g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                                    g_variant_new_string(portal_trigger(*s.preferred).c_str()));
            g_variant_builder_add(&shortcuts, "(sa{sv})", s.id.c_str(), &props);
          }
          return g_variant_new("(oa(sa{sv})sa{sv})", handle.c_str(), &shortcuts, "", o);
        },
        std::chrono::seconds(60), &response);
    if (!bound) return std::unexpected(PortalError{false, bound.error(), response == 1});
    answer.asked = true;
    // The answer to BindShortcuts lists what was bound; the desktop's own list says the same
    // where it keeps a combination the user chose in its settings.
    listed = list();
    answer.bound = bound_of(listed ? listed->get() : bound->get());
    return answer;
  }

  bool stopping_now() {
    std::lock_guard l(jobs_mutex_);
    return stopping_;
  }

  // Activated of `conn`, subscribed on the signal thread, whose context is its
  // thread-default there: the signals are then dispatched there.
  void subscribe(GDBusConnection* conn) {
    struct Subscribe {
      PortalKeys* self;
      GDBusConnection* conn;
      std::promise<guint> id;
    } sub{this, conn, {}};
    auto id = sub.id.get_future();
    g_main_context_invoke(
        signal_ctx_,
        [](gpointer data) {
          auto* s = static_cast<Subscribe*>(data);
          s->id.set_value(g_dbus_connection_signal_subscribe(
              s->conn, "org.freedesktop.portal.Desktop", portal::kGlobalShortcuts, "Activated",
              "/org/freedesktop/portal/desktop", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params,
                 gpointer self) { static_cast<PortalKeys*>(self)->on_activated(params); },
              s->self, nullptr));
          return G_SOURCE_REMOVE;
        },
        &sub);
    activated_sub_ = id.get();
  }

  void on_activated(GVariant* params) {
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get_child(params, 0, "&o", &session);
    g_variant_get_child(params, 1, "&s", &id);
    {
      std::lock_guard l(session_mutex_);
      if (!session || handle_.empty() || handle_ != session) return;
    }
    if (id) activated_(id);
  }

  // Closes the session; no press of it is passed on after this.
  void end_session() {
    std::unique_ptr<portal::PortalSession> session;
    {
      std::lock_guard l(session_mutex_);
      session.swap(session_);
      handle_.clear();
    }
    if (!session) return;
    if (activated_sub_) g_dbus_connection_signal_unsubscribe(session->connection(), activated_sub_);
    activated_sub_ = 0;
  }

  Activated activated_;
  GMainContext* signal_ctx_ = nullptr;  // Activated, on thread_
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread worker_;  // runs the binds, one after the other
  std::mutex jobs_mutex_;
  std::condition_variable jobs_changed_;
  std::optional<Job> job_;    // guarded by jobs_mutex_: the bind to run next
  bool stopping_ = false;     // guarded by jobs_mutex_
  std::mutex session_mutex_;  // session_ and handle_ are read on other threads
  std::unique_ptr<portal::PortalSession> session_;
  std::string handle_;
  guint activated_sub_ = 0;  // worker_ only, and the destructor after it ended
};

}  // namespace

std::expected<std::unique_ptr<ShortcutPortal>, std::string> ShortcutPortal::open(
    Activated activated) {
  return std::make_unique<PortalKeys>(std::move(activated));
}

}  // namespace ekr::platform
