// Capture sources against the real X server, FFmpeg and window manager, plus the folder
// picker through stand-in choosers. The X cases skip when no DISPLAY is set; run them
// under scripts/with-desktop (EKR_MONITORS=2 for the two-head desktop).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/display.hpp"
#include "platform/process.hpp"
#include "platform/session.hpp"
#include "recording/preview.hpp"
#include "sources/folders.hpp"
#include "sources/monitors.hpp"
#include "sources/window_list.hpp"
#include "support/test_env.hpp"

// Xlib last: its macros clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace ekr::sources {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;
using test::TempDir;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell line to its end; its standard output.
std::string sh(const std::string& line) {
  auto out = platform::run_to_completion({"sh", {"-c", line}}, true, false);
  return out ? out->stdout_bytes : std::string();
}

bool wait_until(const std::function<bool()>& done) {
  // Generous: the desktop is shared with builds on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

platform::Child start(const std::string& program, std::vector<std::string> args) {
  auto devnull = platform::create_truncated("/dev/null");
  auto child = platform::spawn_with_stdin_pipe({program, std::move(args)}, *devnull);
  if (!child) throw std::runtime_error(program + ": " + child.error().message);
  return std::move(*child);
}

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

std::string preview_file() { return *platform::private_runtime_dir() + "/ekranolog_preview.bmp"; }

// ---- folder picker through stand-in choosers ----

TEST(PickFolder, AnswersWhatTheChooserPrintsOrItsFailure) {
  TempDir bin;
  const fs::path args_file = bin.path() / "args";
  const std::string record_args = "printf '%s\\n' \"$@\" > '" + args_file.string() + "'\n";
  struct Case {
    const char* what;
    const char* script;  // nullptr: no chooser on PATH
    std::string current;
    std::expected<std::string, std::string> answer;
    const char* args;
  };
  const Case cases[] = {
      {"chosen", "printf '/home/ala/Wideo/Nagrania łódź \\n'\n", "/home/o'brien/Wideo",
       "/home/ala/Wideo/Nagrania łódź ",
       "--file-selection\n--directory\n--title=Wybierz folder zapisu nagrań\n"
       "--filename=/home/o'brien/Wideo/\n"},
      {"no preselection", "echo /srv/x\n", "", "/srv/x",
       "--file-selection\n--directory\n--title=Wybierz folder zapisu nagrań\n"},
      {"cancelled", "exit 1\n", "/tmp", std::unexpected("Anulowano"), nullptr},
      {"nothing chosen", "exit 0\n", "/tmp", std::unexpected("Anulowano"), nullptr},
      {"failed after printing", "echo /srv/x; exit 5\n", "/tmp", std::unexpected("Anulowano"),
       nullptr},
  };
  ScopedEnv path("PATH", bin.path().string());
  for (const auto& c : cases) {
    write_script(bin.path() / "zenity", record_args + c.script);
    EXPECT_EQ(pick_folder(c.current), c.answer) << c.what;
    if (c.args) {
      EXPECT_EQ(read_text(args_file), c.args) << c.what;
    }
  }

  fs::remove(bin.path() / "zenity");
  auto missing = pick_folder("/tmp");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Nie można otworzyć dialogu: ")) << missing.error();
  EXPECT_GT(missing.error().size(), std::string("Nie można otworzyć dialogu: ").size());
}

// ---- preview failures ----

TEST(CapturePreview, FailureTexts) {
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    auto r = capture_preview("all");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Preview failed: ")) << r.error();
  }
  {
    // A file left by an earlier crash must not survive a failed capture.
    std::ofstream(preview_file()) << "stale";
    ScopedEnv display("DISPLAY", ":987");
    EXPECT_EQ(capture_preview("all"), std::unexpected(std::string("Preview capture failed")));
    EXPECT_FALSE(fs::exists(preview_file()));
  }
}

// ---- against the X server ----

class X11Sources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no DISPLAY";
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }
  [[nodiscard]] std::pair<uint32_t, uint32_t> root_size() const {
    const int s = DefaultScreen(display_);
    return {static_cast<uint32_t>(DisplayWidth(display_, s)),
            static_cast<uint32_t>(DisplayHeight(display_, s))};
  }
  Display* display_ = nullptr;
};

TEST_F(X11Sources, MonitorsDescribeTheDesktop) {
  const auto monitors = monitor_infos(platform::read_monitors());
  const char* heads = std::getenv("EKR_MONITORS");
  if (heads && std::string(heads) == "2") {
    // Two 960x1080 heads side by side, in whatever order the server reports them.
    ASSERT_EQ(monitors.size(), 2u);
    std::vector<int32_t> xs;
    for (const auto& m : monitors) {
      EXPECT_EQ(m.width, 960u);
      EXPECT_EQ(m.height, 1080u);
      EXPECT_EQ(m.y, 0);
      xs.push_back(m.x);
    }
    std::ranges::sort(xs);
    EXPECT_EQ(xs, (std::vector<int32_t>{0, 960}));
  } else {
    ASSERT_EQ(monitors.size(), 1u);
    const auto [w, h] = root_size();
    EXPECT_EQ(monitors[0].width, w);
    EXPECT_EQ(monitors[0].height, h);
    EXPECT_EQ(monitors[0].x, 0);
    EXPECT_TRUE(monitors[0].primary);
  }
  for (const auto& m : monitors) EXPECT_EQ(m.scale, 1.0);

  // Desktops announce their scaling through Xft.dpi.
  const std::string saved = sh("xrdb -query");
  sh("echo 'Xft.dpi: 144' | xrdb -nocpp -merge");
  const auto scaled = monitor_infos(platform::read_monitors());
  if (saved.empty())
    sh("xrdb -remove");
  else
    sh("printf '%s' '" + saved + "' | xrdb -nocpp -load");
  ASSERT_FALSE(scaled.empty());
  for (const auto& m : scaled) EXPECT_EQ(m.scale, 1.5);
}

// Decodes the data URL and asks ffprobe what the picture is.
std::string probe_data_url(const std::string& url) {
  const std::string prefix = "data:image/bmp;base64,";
  if (!url.starts_with(prefix)) return "not a BMP data URL";
  const std::string b64 = url.substr(prefix.size());
  TempDir dir;
  const auto b64_file = dir.path() / "p.b64";
  std::ofstream(b64_file) << b64;
  return sh("base64 -d '" + b64_file.string() + "' > '" + (dir.path() / "p.bmp").string() +
            "' && ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
            (dir.path() / "p.bmp").string() + "'");
}

TEST_F(X11Sources, PreviewIsA320WideBmpAndLeavesNoFile) {
  struct Case {
    std::string monitor;
    uint32_t width, height;  // the area grabbed
  };
  std::vector<Case> cases;
  const auto [w, h] = root_size();
  cases.push_back({"all", w, h});
  cases.push_back({"99", w, h});
  const auto monitors = monitor_infos(platform::read_monitors());
  if (monitors.size() > 1) cases.push_back({"1", monitors[1].width, monitors[1].height});

  for (const auto& c : cases) {
    auto url = capture_preview(c.monitor);
    ASSERT_TRUE(url.has_value()) << c.monitor << ": " << url.error();
    // scale=320:-2 keeps the proportions with an even height (1280x720 -> 180, 960x1080 -> 360).
    const uint32_t height = 320 * c.height / c.width / 2 * 2;
    EXPECT_EQ(probe_data_url(*url), "bmp,320," + std::to_string(height) + "\n") << c.monitor;
    EXPECT_FALSE(fs::exists(preview_file())) << c.monitor;
  }
}

// A window of this very process, as the application's own main window would be.
class OwnWindow {
 public:
  OwnWindow(Display* d, const char* title) : d_(d) {
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(d, window_, title);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d, window_);
    XSync(d, False);
  }
  ~OwnWindow() {
    XDestroyWindow(d_, window_);
    XSync(d_, False);
  }
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  [[nodiscard]] Window id() const { return window_; }

 private:
  Display* d_;
  Window window_;
};

bool wm_running(Display* d) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                     1, False, XA_WINDOW, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return n > 0;
}

bool managed_by_wm(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0, 4096,
                     False, XA_WINDOW, &type, &format, &n, &after, &data);
  bool found = false;
  for (unsigned long i = 0; data && i < n; ++i)
    found = found || reinterpret_cast<unsigned long*>(data)[i] == w;
  if (data) XFree(data);
  return found;
}

TEST_F(X11Sources, WindowsAreListedByTitleWithAndWithoutWindowManager) {
  const std::string polish = "Bez tytułu — Notatnik";
  const std::string plain = "Ekranolog test xmessage";
  const std::string own = "Ekranolog own window";
  auto zenity = start("zenity", {"--info", "--title=" + polish, "--text=x"});
  auto xmessage = start("xmessage", {"-title", plain, "x"});
  OwnWindow own_window(display_, own.c_str());

  const auto titles = [] {
    std::vector<std::string> out;
    for (const auto& w : list_windows()) out.push_back(w["title"].get<std::string>());
    return out;
  };
  const auto listed = [&](const std::string& t) { return std::ranges::count(titles(), t) > 0; };
  const auto check = [&](const char* phase) {
    ASSERT_TRUE(wait_until([&] { return listed(polish) && listed(plain); }))
        << phase << ": " << testing::PrintToString(titles());
    EXPECT_FALSE(listed(own)) << phase;
    for (const auto& w : list_windows()) {
      const auto handle = w["handle"].get<std::string>();
      ASSERT_TRUE(handle.starts_with("0x")) << handle;
      // The handle and the title lookup name the same window.
      EXPECT_EQ(find_window_by_title(w["title"].get<std::string>()),
                std::stoull(handle.substr(2), nullptr, 16))
          << phase << ": " << w.dump();
    }
  };

  std::optional<platform::Child> openbox;
  if (!wm_running(display_)) {
    check("no window manager");
    openbox = start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wait_until([&] { return managed_by_wm(display_, own_window.id()); }));
  }
  check("window manager");
  EXPECT_EQ(find_window_by_title("no such window title"), std::nullopt);
}

// Old toolkits title their windows in COMPOUND_TEXT: ASCII, Latin-1 by default, other
// ISO 8859 parts and UTF-8 switched in by escape sequences.
TEST_F(X11Sources, CompoundTextTitlesAreDecoded) {
  struct Case {
    std::string raw, title;
  };
  const Case cases[] = {
      {"CT Caf\xe9", "CT Café"},
      {"CT Za\x1b-B\xbf\xf3\xb3\xe6", "CT Zażółć"},
      {"CT \x1b%G\xc5\x82\xc3\xb3"
       "d\xc5\xba\x1b%@ 2",
       "CT łódź 2"},
  };
  const Atom compound = XInternAtom(display_, "COMPOUND_TEXT", False);
  std::vector<Window> windows;
  for (const auto& c : cases) {
    const Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 80, 40, 0, 0, 0);
    XChangeProperty(display_, w, XA_WM_NAME, compound, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(c.raw.data()),
                    static_cast<int>(c.raw.size()));
    XMapWindow(display_, w);
    windows.push_back(w);
  }
  XSync(display_, False);
  for (const auto& c : cases) {
    EXPECT_TRUE(wait_until([&] { return find_window_by_title(c.title).has_value(); })) << c.title;
  }
  for (Window w : windows) XDestroyWindow(display_, w);
  XSync(display_, False);
}

// GTK's X error traps as GDK sets them, on the GTK thread: its own handler in front while a
// trap is pushed, and whatever was there before put back when it is popped.
int gtk_trap_handler(Display*, XErrorEvent*) { return 0; }

// Windows that come and go while the list is read make the server answer "no such window"
// to some of its questions. That must cost nothing but the window, even while another
// thread swaps Xlib's process-wide error handler: before, such an error could reach Xlib's
// default handler, which ends the process.
TEST_F(X11Sources, WindowsVanishingWhileListedEndNothing) {
  const std::string steady = "Ekranolog steady window";
  auto xmessage = start("xmessage", {"-title", steady, "x"});
  std::atomic<bool> done{false};
  std::thread gtk([&] {
    while (!done) {
      const XErrorHandler before = XSetErrorHandler(gtk_trap_handler);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      XSetErrorHandler(before);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread churn([&] {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    for (int round = 0; !done && round < 2000; ++round) {
      std::vector<Window> windows;
      for (int i = 0; i < 20; ++i) {
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), i * 10, 0, 50, 50, 0, 0, 0);
        XStoreName(d, w, ("Ekranolog vanishing " + std::to_string(i)).c_str());
        XMapWindow(d, w);
        windows.push_back(w);
      }
      XSync(d, False);
      // Long enough for the window manager to list some of them.
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
      for (Window w : windows) XDestroyWindow(d, w);
      XSync(d, False);
    }
    XCloseDisplay(d);
  });

  std::size_t answers = 0;
  for (int i = 0; i < 300; ++i) {
    for (const auto& w : list_windows()) EXPECT_FALSE(w["title"].get<std::string>().empty());
    ++answers;
    // The page asks now and then, not back to back.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
  }
  done = true;
  churn.join();
  gtk.join();
  EXPECT_EQ(answers, 300u);
  // And it still answers in full once the churn is over.
  EXPECT_TRUE(wait_until([&] {
    return std::ranges::any_of(list_windows(), [&](const auto& w) { return w["title"] == steady; });
  }));
}

// The real chooser, driven by keys as a user would: Return takes the preselected folder,
// Escape cancels.
TEST_F(X11Sources, PickFolderWithTheRealChooser) {
  TempDir dir;
  const fs::path folder = dir.path() / "Nagrania łódź";
  fs::create_directory(folder);
  struct Case {
    const char* key;
    std::expected<std::string, std::string> answer;
  };
  const Case cases[] = {{"Return", folder.string()},
                        {"Escape", std::unexpected(std::string("Anulowano"))}};
  for (const auto& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return pick_folder(folder.string()); });
    std::string window;
    ASSERT_TRUE(wait_until([&] {
      window = sh("xdotool search --onlyvisible --name 'Wybierz folder zapisu nagrań' | head -1");
      return !window.empty();
    })) << c.key;
    window.pop_back();
    sh("xdotool windowfocus --sync " + window + " key --clearmodifiers " + c.key);
    EXPECT_EQ(answer.get(), c.answer) << c.key;
  }
}

}  // namespace
}  // namespace ekr::sources
