/*
 * Turns the user's choices into JSON and back through one table of keys, fits them to the devices
 * present, and keeps them in a file. Each entry's setter checks a value in full before storing it,
 * so the file and the page obey the same rules and a refused value changes nothing. SettingsStore
 * reads the file on first use and takes changes in memory under mutex_. The first change that
 * makes a difference starts a thread, which writes through flush at spaced intervals. The
 * destructor ends that thread before a last flush.
 */
#include "app/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "app/logger.hpp"
#include "app/shortcut.hpp"
#include "platform/files.hpp"
#include "platform/session.hpp"

namespace ekr {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Texts a user types; a pattern may be long, the naming shortens what it makes.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxPattern = 16384;
constexpr std::size_t kMaxName = 256;

// One kept value. The name is stored as a bare pointer, so it must outlive the table, as the
// string literals in keys() do.
struct Key {
  const char* name;
  std::function<ojson(const Settings&)> get;
  std::function<bool(Settings&, const json&)> set;  // false: refused, nothing changed
};

// Accepts JSON integers only: 30.0 and "30" both give nullopt. The unsigned case has to come
// first, because is_number_integer() is true for unsigned values too, and 18446744073709551615
// would then turn into -1.
std::optional<int64_t> as_integer(const json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

Key choice(const char* name, std::string Settings::*m, std::initializer_list<const char*> allowed) {
  // Copied because the initializer_list's array ends with the call, while the setter below lives
  // on in the table.
  std::vector<std::string> values(allowed.begin(), allowed.end());
  return {name, [m](const Settings& s) { return ojson(s.*m); },
          [m, values](Settings& s, const json& v) {
            if (!v.is_string()) return false;
            const auto& t = v.get_ref<const std::string&>();
            if (std::find(values.begin(), values.end(), t) == values.end()) return false;
            s.*m = t;
            return true;
          }};
}

Key flag(const char* name, bool Settings::*m) {
  return {name, [m](const Settings& s) { return ojson(s.*m); },
          [m](Settings& s, const json& v) {
            if (!v.is_boolean()) return false;
            s.*m = v.get<bool>();
            return true;
          }};
}

// The limit counts bytes of UTF-8, not letters, so a text with Polish characters reaches it
// sooner.
Key text(const char* name, std::string Settings::*m, std::size_t max) {
  return {name, [m](const Settings& s) { return ojson(s.*m); },
          [m, max](Settings& s, const json& v) {
            if (!v.is_string() || v.get_ref<const std::string&>().size() > max) return false;
            s.*m = v.get<std::string>();
            return true;
          }};
}

// The range is checked in 64 bits before the value is narrowed, so lo and hi must themselves fit
// in uint32_t. A non-empty `only` narrows the range further: fps 24 lies within 15 to 60 but is
// refused, as it is not one of 15, 30 and 60.
Key number(const char* name, uint32_t Settings::*m, int64_t lo, int64_t hi,
           std::vector<int64_t> only = {}) {
  return {name, [m](const Settings& s) { return ojson(s.*m); },
          [m, lo, hi, only](Settings& s, const json& v) {
            const auto n = as_integer(v);
            if (!n || *n < lo || *n > hi) return false;
            if (!only.empty() && std::find(only.begin(), only.end(), *n) == only.end())
              return false;
            s.*m = static_cast<uint32_t>(*n);
            return true;
          }};
}

ojson monitor_json(const MonitorChoice& m) {
  ojson j;
  j["name"] = m.name;
  j["x"] = m.x;
  j["y"] = m.y;
  j["width"] = m.width;
  j["height"] = m.height;
  return j;
}

// "all", or the monitor's name and rectangle.
Key monitor_key() {
  return {"monitor",
          [](const Settings& s) { return s.monitor ? monitor_json(*s.monitor) : ojson("all"); },
          [](Settings& s, const json& v) {
            // Any string but "all" fails the object test below. That includes the list ids
            // settings_view hands out, such as "0": a change has to carry the name and the
            // rectangle.
            if (v.is_string() && v.get_ref<const std::string&>() == "all") {
              s.monitor.reset();
              return true;
            }
            if (!v.is_object()) return false;
            const auto name = v.find("name");
            if (name == v.end() || !name->is_string() ||
                name->get_ref<const std::string&>().size() > kMaxName)
              return false;
            // Built apart from s, so that a bad field found halfway leaves the kept monitor whole.
            MonitorChoice m;
            m.name = name->get<std::string>();
            // Lower bounds, in the order `got` is read back below; the upper bound is the int32_t
            // maximum for all four. A position may be negative, as a monitor can stand left of or
            // above the desktop's origin, but an empty rectangle is refused.
            const std::pair<const char*, int64_t> limits[] = {
                {"x", std::numeric_limits<int32_t>::min()},
                {"y", std::numeric_limits<int32_t>::min()},
                {"width", 1},
                {"height", 1}};
            int64_t got[4] = {};
            for (std::size_t i = 0; i < 4; ++i) {
              const auto it = v.find(limits[i].first);
              if (it == v.end()) return false;
              const auto n = as_integer(*it);
              if (!n || *n < limits[i].second || *n > std::numeric_limits<int32_t>::max())
                return false;
              got[i] = *n;
            }
            m.x = static_cast<int32_t>(got[0]);
            m.y = static_cast<int32_t>(got[1]);
            m.width = static_cast<uint32_t>(got[2]);
            m.height = static_cast<uint32_t>(got[3]);
            s.monitor = std::move(m);
            return true;
          }};
}

// {"x", "y", "width", "height"}; a zero width or height is no region.
Key region_key() {
  return {"region",
          [](const Settings& s) {
            ojson j;
            j["x"] = s.region.x;
            j["y"] = s.region.y;
            j["width"] = s.region.width;
            j["height"] = s.region.height;
            return j;
          },
          [](Settings& s, const json& v) {
            if (!v.is_object()) return false;
            int64_t got[4] = {};
            const char* names[] = {"x", "y", "width", "height"};
            for (std::size_t i = 0; i < 4; ++i) {
              const auto it = v.find(names[i]);
              if (it == v.end()) return false;
              const auto n = as_integer(*it);
              // Unlike a monitor, a region may have zero size, since that is how the page clears
              // it.
              const int64_t lo = i < 2 ? std::numeric_limits<int32_t>::min() : 0;
              if (!n || *n < lo || *n > std::numeric_limits<int32_t>::max()) return false;
              got[i] = *n;
            }
            RegionChoice r{static_cast<int32_t>(got[0]), static_cast<int32_t>(got[1]),
                           static_cast<uint32_t>(got[2]), static_cast<uint32_t>(got[3])};
            // Gives all empty regions one form: {50, 60, 0, 200} becomes all zeros, equal to the
            // default, so going from one empty region to another does not count as a change.
            if (r.width == 0 || r.height == 0) r = {};
            s.region = r;
            return true;
          }};
}

// A key combination, kept in its one written form whatever the page sent.
Key shortcut_key(const char* name, std::string Settings::*m) {
  return {name, [m](const Settings& s) { return ojson(s.*m); },
          [m](Settings& s, const json& v) {
            if (!v.is_string()) return false;
            auto parsed = parse_shortcut(v.get_ref<const std::string&>());
            if (!parsed) return false;
            // `parsed` has two layers: an error was refused above, and an empty optional means no
            // shortcut, kept as "". Otherwise "shift+ctrl+f9" is stored as "Ctrl+Shift+F9".
            s.*m = *parsed ? shortcut_text(**parsed) : std::string();
            return true;
          }};
}

// The kept values, in the file's order.
const std::vector<Key>& keys() {
  // Built once, on the first call, and constant afterwards, so the pointers find_key returns stay
  // valid. Because the output is ordered JSON, the order here is the order in the file.
  static const std::vector<Key> k = {
      choice("source", &Settings::source, {"screen", "window", "region"}),
      monitor_key(),
      choice("codec", &Settings::codec, {"h264", "h265", "vp9", "mpeg4"}),
      choice("format", &Settings::format, {"mp4", "mkv", "webm"}),
      choice("resolution", &Settings::resolution, {"native", "1080p", "720p", "480p"}),
      choice("quality", &Settings::quality, {"high", "medium", "low"}),
      number("fps", &Settings::fps, 15, 60, {15, 30, 60}),
      flag("audioSystem", &Settings::audioSystem),
      text("audioDevice", &Settings::audioDevice, kMaxText),
      flag("audioMic", &Settings::audioMic),
      text("micDevice", &Settings::micDevice, kMaxText),
      flag("perScreen", &Settings::perScreen),
      text("outputDir", &Settings::outputDir, kMaxText),
      text("filenamePattern", &Settings::filenamePattern, kMaxPattern),
      flag("lanPush", &Settings::lanPush),
      text("lanTarget", &Settings::lanTarget, kMaxText),
      number("lanPort", &Settings::lanPort, 1024, 65535),
      region_key(),
      shortcut_key("shortcutToggle", &Settings::shortcutToggle),
      shortcut_key("shortcutPause", &Settings::shortcutPause),
  };
  return k;
}

const Key* find_key(std::string_view name) {
  for (const auto& k : keys())
    if (name == k.name) return &k;
  return nullptr;
}

std::string file_name(const std::string& folder, const char* name) {
  return folder + platform::path_separator() + name;
}

// When `missing` is false and `damage` is empty, `value` is an object and `content` holds the
// exact text it was parsed from.
struct FileRead {
  bool missing = false;
  std::string damage;  // why it cannot be used; empty when sound
  json value;
  std::string content;
};

FileRead read_settings_file(const std::string& path) {
  FileRead r;
  if (!platform::path_exists(path)) {
    r.missing = true;
    return r;
  }
  // The size is checked before reading, so that a huge file is never loaded into memory.
  const auto size = platform::file_size(path);
  if (!size) {
    r.damage = "to nie jest zwykły plik";
    return r;
  }
  if (*size > kMaxSettingsFileBytes) {
    r.damage = fmt::format("plik ma {} bajtów, a najwyżej {}", *size, kMaxSettingsFileBytes);
    return r;
  }
  auto content = platform::read_file(path);
  if (!content) {
    r.damage = content.error();
    return r;
  }
  // With exceptions turned off, bad syntax comes back as a discarded value, tested next.
  r.value = json::parse(*content, nullptr, false);
  if (r.value.is_discarded()) {
    r.damage = "to nie jest poprawny JSON";
  } else if (!r.value.is_object()) {
    r.damage = "to nie jest obiekt JSON";
  } else {
    r.content = std::move(*content);
  }
  return r;
}

}  // namespace

ojson settings_to_json(const Settings& s) {
  ojson j;
  // Written for the file only: settings_from_json looks up the table's keys and does not read the
  // version.
  j["version"] = kSettingsVersion;
  for (const auto& k : keys()) j[k.name] = k.get(s);
  return j;
}

// Starts from the defaults, so a key absent from the file keeps its default without being
// reported. A null here is refused like any wrong type, whereas in apply_settings_changes it means
// a reset.
Settings settings_from_json(const json& j, std::vector<std::string>* refused) {
  Settings s;
  if (!j.is_object()) return s;
  for (const auto& k : keys()) {
    const auto it = j.find(k.name);
    if (it == j.end()) continue;
    if (!k.set(s, *it) && refused) refused->push_back(k.name);
  }
  return s;
}

// Changes are applied one by one, so a refused value does not hold back the others. An unknown
// name is skipped and not reported as refused.
std::vector<std::string> apply_settings_changes(Settings& s, const json& changes) {
  std::vector<std::string> refused;
  if (!changes.is_object()) return refused;
  static const Settings defaults;
  for (const auto& [name, value] : changes.items()) {
    const Key* k = find_key(name);
    if (!k) continue;
    // The reset passes the default through its own getter and setter, and the result is ignored. A
    // new setting therefore needs a default that its setter accepts, or null would silently do
    // nothing.
    if (value.is_null()) {
      (void)k->set(s, k->get(defaults));
    } else if (!k->set(s, value)) {
      refused.push_back(name);
    }
  }
  return refused;
}

SettingsView settings_view(const Settings& s, const std::vector<MonitorChoice>& monitors,
                           const std::vector<std::string>& system_devices,
                           const std::vector<std::string>& microphones) {
  SettingsView v;
  v.settings = settings_to_json(s);
  v.settings.erase("version");
  if (s.monitor) {
    const MonitorChoice& want = *s.monitor;
    // The same monitor, else one in the same place, else one of the same name.
    auto unique = [&](auto same) -> std::optional<std::size_t> {
      std::optional<std::size_t> hit;
      for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!same(monitors[i])) continue;
        // Two matches are as good as none: with two monitors of the same name and no match by
        // place, the view falls back to "all" instead of guessing.
        if (hit) return std::nullopt;
        hit = i;
      }
      return hit;
    };
    auto id = unique([&](const MonitorChoice& m) { return m == want; });
    if (!id)
      id = unique([&](const MonitorChoice& m) {
        return m.x == want.x && m.y == want.y && m.width == want.width && m.height == want.height;
      });
    if (!id) id = unique([&](const MonitorChoice& m) { return m.name == want.name; });
    if (id) {
      // The id is the index in `monitors`, so it means something only against that same list.
      v.settings["monitor"] = std::to_string(*id);
    } else {
      // Only the view falls back. The kept settings are untouched, so the monitor is selected
      // again once it is reconnected; the same holds for the devices below.
      v.settings["monitor"] = "all";
      v.notes.push_back(fmt::format(
          "Zapisany monitor „{}” ({}×{}) nie jest podłączony — wybrano wszystkie ekrany.",
          want.name, want.width, want.height));
    }
  }
  auto check_device = [&](const char* key, const std::string& id,
                          const std::vector<std::string>& present, const char* note) {
    // An empty id already stands for the default device, so there is nothing to look for.
    if (id.empty() || std::find(present.begin(), present.end(), id) != present.end()) return;
    v.settings[key] = "";
    // The note arrives as a parameter, so its format cannot be checked at compile time; it may use
    // no placeholder beyond the one {} for the id.
    v.notes.push_back(fmt::format(fmt::runtime(note), id));
  };
  check_device("audioDevice", s.audioDevice, system_devices,
               "Zapisane urządzenie dźwięku systemowego „{}” jest niedostępne — wybrano domyślne.");
  check_device("micDevice", s.micDevice, microphones,
               "Zapisany mikrofon „{}” jest niedostępny — wybrano domyślny.");
  return v;
}

SettingsStore::SettingsStore(std::chrono::milliseconds min_gap) : min_gap_(min_gap) {}

SettingsStore::~SettingsStore() {
  // Joined here rather than by the member's own destructor, so that the flush below has no writer
  // beside it. The loop writes what is pending before it returns, and flush does nothing when no
  // change is left.
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  flush();
}

void SettingsStore::on_write_failure(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  on_failure_ = std::move(listener);
}

SettingsStore::Snapshot SettingsStore::current() {
  std::lock_guard lock(mutex_);
  if (!loaded_) load_locked();
  return {settings_, notice_};
}

std::vector<std::string> SettingsStore::change(const nlohmann::json& changes) {
  std::lock_guard lock(mutex_);
  if (!loaded_) load_locked();
  // Compared afterwards, so that refused values, or ones equal to the present, cause no write.
  const Settings before = settings_;
  auto refused = apply_settings_changes(settings_, changes);
  if (settings_ != before) {
    dirty_ = true;
    // Started on the first real change, so a store that is only read never has a thread.
    if (!writer_.joinable())
      writer_ = std::jthread([this](std::stop_token st) { writer_loop(st); });
    wake_.notify_all();
  }
  return refused;
}

// The caller holds mutex_.
void SettingsStore::load_locked() {
  // Set before anything can fail, so the file is tried once per store. If no folder is found, the
  // defaults stay in use and folder_ stays empty, which flush reports as a failure.
  loaded_ = true;
  auto dir = platform::app_config_dir();
  if (!dir) {
    log::warn("settings: nie można ustalić folderu ustawień: {}", dir.error());
    return;
  }
  folder_ = *dir;
  const std::string main = file_name(folder_, "settings.json");
  const std::string backup = file_name(folder_, "settings.json.bak");
  auto use = [&](FileRead& r, const std::string& path) {
    std::vector<std::string> refused;
    settings_ = settings_from_json(r.value, &refused);
    // The file's own text, not a fresh serialization, so the next backup still shows values that
    // were refused here.
    good_content_ = std::move(r.content);
    if (!refused.empty())
      log::warn("settings: w {} wartości {} są nieprawidłowe, użyto domyślnych", path,
                fmt::join(refused, ", "));
  };
  FileRead r = read_settings_file(main);
  if (r.missing) return;  // the first run: the defaults
  if (r.damage.empty()) {
    use(r, main);
    return;
  }
  // Kept for the user to look at; the next write would otherwise replace it.
  const std::string damaged = file_name(folder_, "settings.json.damaged");
  // A failed rename does not stop the loading; it only changes the wording of the notice.
  const bool kept = platform::rename_file(main, damaged).has_value();
  FileRead b = read_settings_file(backup);
  std::string instead;
  if (!b.missing && b.damage.empty()) {
    use(b, backup);
    instead = "Wczytano kopię zapasową.";
  } else {
    instead = "Przywrócono ustawienia domyślne.";
  }
  // Stays in every snapshot from current() until a write succeeds.
  notice_ = kept
                ? fmt::format("Plik ustawień {} był uszkodzony ({}); zachowano go jako {}. {}",
                              main, r.damage, damaged, instead)
                : fmt::format("Plik ustawień {} jest uszkodzony ({}). {}", main, r.damage, instead);
  log::warn("settings: {}", *notice_);
}

void SettingsStore::flush() {
  // One writer at a time, and the file written in the order the changes came.
  std::lock_guard io_lock(io_mutex_);
  std::unique_lock lock(mutex_);
  if (!dirty_) return;
  // Cleared before the write, so a change that arrives during it sets the flag again and gets a
  // write of its own.
  dirty_ = false;
  // Everything the write needs is copied under the lock, so current() and change() do not wait for
  // the disk.
  const std::string content = settings_to_json(settings_).dump(2) + "\n";
  const std::string previous = good_content_;
  const std::string folder = folder_;
  lock.unlock();

  std::string failure;
  if (folder.empty()) {
    failure = "nie można ustalić folderu ustawień";
  } else if (auto made = platform::create_dirs(folder); !made) {
    failure = fmt::format("{}: {}", folder, made.error());
  } else {
    // The backup goes first, so an interruption between the two writes leaves the main file as it
    // was. It is skipped when the content is unchanged, say after h264 to vp9 and back within one
    // burst, as it would replace an older version with a copy of the present one.
    const std::string main = file_name(folder, "settings.json");
    // The previous settings stay as the backup; a damaged file never becomes one.
    if (!previous.empty() && previous != content) {
      if (auto b =
              platform::write_file_atomically(file_name(folder, "settings.json.bak"), previous);
          !b)
        log::warn("settings: nie można zapisać kopii zapasowej: {}", b.error());
    }
    if (auto w = platform::write_file_atomically(main, content); !w)
      failure = fmt::format("{}: {}", main, w.error());
  }

  lock.lock();
  // Failed writes count too, so a failing disk is not tried more often than a working one.
  last_write_ = std::chrono::steady_clock::now();
  if (failure.empty()) {
    // Updated only after success, so it matches what the file holds.
    good_content_ = content;
    notice_.reset();  // the file is sound again
    return;
  }
  const std::string text = fmt::format("Nie można zapisać ustawień: {}", failure);
  log::error("settings: {}", text);
  // Called without mutex_, so the listener may use current() or change(). It must not call
  // flush(): io_mutex_ is still held by this thread.
  auto listener = on_failure_;
  lock.unlock();
  if (listener) listener(text);
}

void SettingsStore::writer_loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [&] { return dirty_; });
      // The wait ends on a change or a stop, so a clean state here means stop; this is the loop's
      // only exit. The second wait ignores notifications and ends with the gap or a stop. With a
      // 250 ms gap and a write at 0, changes at 100 and 200 are written together at 250, while one
      // at 400 goes out at once.
      if (!dirty_) return;
      // Changes that come meanwhile go into the same write.
      if (!stop.stop_requested())
        wake_.wait_until(lock, stop, last_write_ + min_gap_, [] { return false; });
    }
    // Outside the block because flush takes io_mutex_ and then mutex_ itself.
    flush();
  }
}

}  // namespace ekr
