"""The desktop window on the virtual display: the page in the native window, close-to-tray,
the tray icon and its menu, recording from the window, quitting during a recording.

Needs a window manager (EKR_WM=1); an XEmbed tray is started here when none runs
(EKR_TRAY=1 in with-desktop starts one beforehand)."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest.mock import patch

from ekr import BIN, Server, probe, stop_process, video_stream

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from x_desktop import WAIT, Tray, geometry, run, tray_running, wait_for  # noqa: E402

def window_info(wid):
    """Map state, client width and height, place, and WM_NORMAL_HINTS minimum of an X window."""
    hints = run("xprop", "-id", wid, "WM_NORMAL_HINTS")
    minimum = None
    for line in hints.splitlines():
        if "minimum size:" in line:
            w, h = line.split("minimum size:")[1].split("by")
            minimum = (int(w), int(h))
    return dict(geometry(wid), min=minimum)


def grab_rgb(x, y, w, h):
    """One frame of the display region (clipped to the screen) as RGB bytes."""
    root_w, root_h = map(int, run("xdpyinfo").split("dimensions:")[1].split()[0].split("x"))
    w, h = min(w, root_w - x), min(h, root_h - y)
    return subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{w}x{h}",
         "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout


class DesktopApp:
    """`ekranolog` with no arguments, a private HOME; its window and tray icon."""

    def __init__(self, env=None, home=None):
        self.home = home or tempfile.mkdtemp(prefix="ekr-desktop-")
        e = dict(os.environ)
        e["HOME"] = self.home
        e["XDG_DATA_HOME"] = os.path.join(self.home, ".local", "share")
        e["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        # One instance per user lives in the runtime folder: each test's program has its own,
        # so one still ending cannot take the next one's start for a second start.
        e["XDG_RUNTIME_DIR"] = os.path.join(self.home, "run")
        os.makedirs(e["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        e.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the XEmbed icon is the one these tests see
        e.update(env or {})
        self.env = e
        self.videos = os.path.join(self.home, "Videos", "Ekranolog")
        self.proc = subprocess.Popen([BIN], env=e, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        # Both streams are read all along: a full pipe would stop the program mid-write
        # (its log lines go to standard output too), and the window with it.
        self._out = {"stdout": [], "stderr": []}
        self._readers = [threading.Thread(target=self._drain, args=(stream, name), daemon=True)
                         for stream, name in ((self.proc.stdout, "stdout"),
                                              (self.proc.stderr, "stderr"))]
        for t in self._readers:
            t.start()
        self.window = wait_for("the main window", self._find_window)

    def _drain(self, stream, name):
        for line in stream:
            self._out[name].append(line)

    def stderr_text(self):
        return "".join(self._out["stderr"])

    def _find_window(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"ekranolog ended early: {self.proc.returncode} "
                                 f"{self.stderr_text()}")
        # A mapped one first: a window being replaced may still be listed beside it.
        found = [(wid, window_info(wid)) for wid in
                 run("xdotool", "search", "--pid", str(self.proc.pid),
                     "--name", "^Ekranolog$").split()]
        big = [(wid, info) for wid, info in found if info["size"][0] > 100]
        for wid, info in big:
            if info["mapped"]:
                return wid
        return big[0][0] if big else None

    def info(self):
        info = window_info(self.window)
        if not info["mapped"] and info["size"] == (0, 0):
            # The X window watched is gone: under load the toolkit was seen to replace the
            # main window's X window while the page started (the program's other window of
            # that name stood sized and mapped). The program's window is what counts.
            found = self._find_window()
            if found and found != self.window:
                self.window = found
                info = window_info(found)
        return info

    def wait_page_started(self):
        """The page sizes the window once its script runs."""
        try:
            return wait_for("the page to size the window",
                            lambda: (i := self.info())["size"] == (620, 660) and i["mapped"] and i)
        except AssertionError as e:
            # Seen now and then on fresh machines, cause not found: what the window and the
            # program said is what the next look needs.
            log = "".join(self._out["stdout"][-20:])
            try:
                window = self.info()
            except Exception as x:  # the window may be gone by now
                window = f"unreadable ({x})"
            # A size of 0x0 is xwininfo failing on the window: what it said, and which
            # windows the program has now, tell a window gone from one never shown.
            xwininfo = subprocess.run(["xwininfo", "-id", self.window], capture_output=True,
                                      text=True).stderr.strip()
            windows = {wid: window_info(wid) for wid in
                       run("xdotool", "search", "--pid", str(self.proc.pid)).split()}
            running = self.proc.poll() is None
            stderr = self.stderr_text()[-2000:]
            raise AssertionError(f"{e}; window {self.window} {window}; xwininfo {xwininfo!r}; "
                                 f"the program's windows {windows}; running {running}; "
                                 f"stderr {stderr!r}; log {log[-3000:]!r}") from None

    def wait_page_ready(self):
        """The page is drawn (its dark theme, the red record button) and has its FFmpeg
        check back (the green dot in the footer): F9 records only after that."""
        sized = self.wait_page_started()
        last = {}

        def ready():
            # The page centres the window right after sizing it: where it was when it got
            # its size is not where it stands once the move is done.
            info = self.info()
            (x, y), (w, h) = info["pos"], info["size"]
            px = grab_rgb(x, y, w, h)
            pixels = [px[i:i + 3] for i in range(0, len(px), 3)]
            mean = sum(p[1] for p in pixels) / len(pixels)
            red = sum(1 for r, g, b in pixels if r > 180 and g < 110 and b < 110)
            green = sum(1 for r, g, b in pixels if g > 150 and r < 100 and b < 150)
            last.update(window=info, mean=round(mean), red=red, green=green)
            return mean < 100 and red > 200 and green > 10
        # The first window on a fresh, busy machine once took over two minutes to draw its
        # page (its caches still empty); the later ones take seconds.
        try:
            wait_for("the page to be ready", ready, limit=3 * WAIT)
        except AssertionError as e:
            # Where the window stood when sized and at the last look, and what was seen there.
            log = "".join(self._out["stdout"][-20:])
            raise AssertionError(f"{e}; sized {sized}; last look {last}; "
                                 f"log {log[-2000:]!r}") from None
        return self.info()

    def look(self):
        """What the page shows, read from the screen: whether the status line in the bottom
        left corner is red (it says "Nagrywanie" in red while recording, "Gotowy" in grey
        otherwise), and whether an error toast is up (its tall red left edge, above the
        record controls)."""
        info = self.info()
        (x, y), (w, h) = info["pos"], info["size"]
        px = grab_rgb(x, y, w, h)

        def red(i, j):
            r, g, b = px[(j * w + i) * 3:(j * w + i) * 3 + 3]
            return r > 180 and g < 110 and b < 110
        status = sum(red(i, j) for j in range(h - 28, h) for i in range(0, 200))
        tallest = 0
        for i in range(0, w, 1):
            run_length = 0
            for j in range(0, h - 150):
                run_length = run_length + 1 if red(i, j) else 0
                tallest = max(tallest, run_length)
        return {"status_red": status > 20, "error_toast": tallest >= 100}

    def log(self):
        path = os.path.join(self.home, ".local", "share", "com.ekranolog.app", "logs",
                            "Ekranolog.log")
        try:
            with open(path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_recording_with_f9(self):
        """F9 in the window; waits until FFmpeg records (after any encoder fallback)."""
        self.press_in_window("F9")
        wait_for("the recording to start", lambda: "start_recording: nagrywam" in self.log())
        # While it records, the file is its folder of parts; the name is the file's.
        [parts] = glob.glob(os.path.join(self.videos, "*.mp4.parts"))
        [ffmpeg] = self.ffmpeg_children()
        return parts[:-len(".parts")], ffmpeg

    def wait_finished(self, path):
        """Until the recording's parts are joined into its file."""
        wait_for("the recording to be finished", lambda: os.path.exists(path) and not
                 os.path.exists(path + ".parts") and not self.ffmpeg_children())

    def tray_icon(self):
        """The XEmbed icon: our small window, embedded in the tray."""
        def find():
            for wid in run("xdotool", "search", "--classname", "ekranolog").split():
                i = window_info(wid)
                if wid != self.window and i["mapped"] and 0 < i["size"][0] <= 64:
                    return i
            return None
        return wait_for("the tray icon", find)

    def click_tray(self, button):
        i = self.tray_icon()
        x, y = i["pos"][0] + i["size"][0] // 2, i["pos"][1] + i["size"][1] // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)],
                       check=True)

    def menu_open(self):
        """A popup menu of ours is on screen: an override-redirect top-level of this process."""
        tree = run("xwininfo", "-root", "-children")
        for wid in re.findall(r'^\s+(0x[0-9a-f]+) .*\("ekranolog" ', tree, re.M):
            if ("Override Redirect State: yes" in (wi := run("xwininfo", "-id", wid))
                    and "IsViewable" in wi
                    and f"= {self.proc.pid}" in run("xprop", "-id", wid, "_NET_WM_PID")):
                return True
        return False

    def choose_quit(self):
        """Right click on the tray icon, then the last item, "Zamknij"."""
        self.click_tray(3)
        wait_for("the tray menu", self.menu_open)
        subprocess.run(["xdotool", "key", "Up", "Return"], check=True)

    def choose_from_tray(self, position):
        """Right click on the tray icon, then the menu's item at `position` (1 is the first;
        the pause item counts only while it is shown)."""
        self.click_tray(3)
        wait_for("the tray menu", self.menu_open)
        subprocess.run(["xdotool", "key"] + ["Down"] * position + ["Return"], check=True)
        wait_for("the tray menu to close", lambda: not self.menu_open())

    def tray_badge(self):
        """What the lower right quarter of the tray icon shows: "red" (recording), "amber"
        (paused) or None (the plain icon)."""
        i = self.tray_icon()
        (x, y), (w, h) = i["pos"], i["size"]
        px = grab_rgb(x + w // 2, y + h // 2, w - w // 2, h - h // 2)
        pixels = [px[k:k + 3] for k in range(0, len(px), 3)]
        red = sum(1 for r, g, b in pixels if r > 180 and g < 80 and b < 80)
        amber = sum(1 for r, g, b in pixels if r > 200 and 120 < g < 200 and b < 80)
        if red > len(pixels) // 4:
            return "red"
        if amber > len(pixels) // 4:
            return "amber"
        return None

    def press_in_window(self, key):
        subprocess.run(["xdotool", "windowactivate", "--sync", self.window], check=True)
        # XTEST input: GTK ignores synthetic (sent) key events.
        subprocess.run(["xdotool", "key", key], check=True)

    def recordings(self):
        return sorted(glob.glob(os.path.join(self.videos, "*.mp4")))

    def ffmpeg_children(self):
        return [p for p in run("pgrep", "-P", str(self.proc.pid)).split()
                if "ffmpeg" in run("ps", "-o", "comm=", "-p", p)]

    def wait_exit(self):
        try:
            rc = self.proc.wait(timeout=180)
        except subprocess.TimeoutExpired:
            raise AssertionError("ekranolog did not end")
        for t in self._readers:
            t.join(timeout=10)
        return rc, self.stderr_text()

    def close(self):
        stop_process(self.proc)
        for t in self._readers:
            t.join(timeout=10)
        shutil.rmtree(self.home, ignore_errors=True)


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the virtual display")
class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tray = Tray()

    @classmethod
    def tearDownClass(cls):
        cls.tray.stop()

    def start(self, env=None, home=None):
        app = DesktopApp(env, home)
        self.addCleanup(app.close)
        return app

    def test_settings_kept_by_a_browser_run_are_the_windows_choices(self):
        home = tempfile.mkdtemp(prefix="ekr-desktop-")
        out = os.path.join(home, "nagrania")
        # The same program, run before as `serve` for a browser, keeps the choices.
        server = Server(env={"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")})
        ok, answer = server.invoke("save_settings", {"changes": json.dumps({
            "codec": "mpeg4", "format": "mkv", "quality": "low", "fps": 15,
            "outputDir": out, "filenamePattern": "{codec}/{fps}_{monitor}"})})
        self.assertTrue(ok, answer)
        server.close()  # its end writes the file

        app = self.start(home=home)
        app.wait_page_ready()
        app.press_in_window("F9")
        wait_for("the recording to start", lambda: "start_recording: nagrywam" in app.log())
        self.assertIn("start_recording: source=screen monitor=all codec=mpeg4 quality=low fps=15",
                      app.log())
        app.press_in_window("F9")
        path = os.path.join(out, "mpeg4", "15_all.mkv")
        app.wait_finished(path)
        self.assertEqual(video_stream(probe(path))["codec_name"], "mpeg4")

    def test_settings_dialog_dims_and_blurs_the_page_behind_it(self):
        """The page is painted without OpenGL compositing, where WebKit draws no backdrop
        filter at all: the page beside the dialog must still come out dark and soft."""
        app = self.start()
        info = app.wait_page_ready()
        (x, y), (w, h) = info["pos"], info["size"]
        # The controls' left column, which the dialog (at most 380 px, centred) leaves bare.
        strip = (x + 8, y + 60, 100, h - 120)

        def detail():
            px = grab_rgb(*strip)
            sw = strip[2]
            return sum(abs(px[k] - px[k + 3]) for k in range(0, len(px) - 3, 3)
                       if (k // 3) % sw != sw - 1)
        sharp = detail()
        self.assertGreater(sharp, 0)
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + w - 25), str(y + 22),
                        "click", "1"], check=True)
        # Into the dialog, so that the pointer is not in the strip.
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2)],
                       check=True)
        # Dimmed to 40% alone would leave 0.4 of the edges' contrast; the blur takes most of
        # the rest.
        try:
            wait_for("the page behind the dialog to be dimmed and blurred",
                     lambda: detail() < 0.25 * sharp)
        except AssertionError as e:
            raise AssertionError(f"{e}: contrast {detail()} against {sharp} before") from None

    def test_window_page_hide_to_tray_and_record_with_f9(self):
        app = self.start()
        info = app.wait_page_started()
        self.assertEqual(run("xdotool", "getwindowname", app.window).strip(), "Ekranolog")
        self.assertEqual(info["min"], (520, 560))

        app.wait_page_ready()

        # F9 in the window starts a recording into the page's default folder.
        path, ffmpeg = app.start_recording_with_f9()
        seen = time.monotonic()

        # Closing only hides: the process lives and the same FFmpeg goes on recording.
        subprocess.run(["wmctrl", "-c", "Ekranolog"], check=True)
        wait_for("the window to be hidden", lambda: not app.info()["mapped"])
        time.sleep(3)
        self.assertIsNone(app.proc.poll())
        self.assertEqual(app.ffmpeg_children(), [ffmpeg])
        hidden_until = time.monotonic()

        # A left click on the tray icon brings it back (and opens the menu, closed here).
        app.click_tray(1)
        wait_for("the window to come back", lambda: app.info()["mapped"])
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        self.assertEqual(app.info()["size"], (620, 660))

        # F9 again stops it; the file is finished and playable.
        app.press_in_window("F9")
        app.wait_finished(path)
        info = probe(path)
        self.assertEqual(video_stream(info)["codec_name"], "h264")
        # It covers the hidden stretch: recording did not pause while the window was away.
        self.assertGreater(float(info["format"]["duration"]), hidden_until - seen - 1.0)
        self.assertEqual(app.recordings(), [path])

        # With nothing recording, "Zamknij" ends the program at once with 0.
        app.choose_quit()
        rc, err = app.wait_exit()
        self.assertEqual(rc, 0, err)

    def test_tray_menu_starts_pauses_and_stops_without_the_window_and_the_page_follows(self):
        app = self.start()
        app.wait_page_ready()
        self.assertIsNone(app.tray_badge())
        subprocess.run(["wmctrl", "-c", "Ekranolog"], check=True)
        wait_for("the window to be hidden", lambda: not app.info()["mapped"])

        # "Rozpocznij nagrywanie": the page's choices, the window stays away.
        app.choose_from_tray(1)
        wait_for("the recording to start", lambda: "start_recording: nagrywam" in app.log())
        [parts] = glob.glob(os.path.join(app.videos, "*.mp4.parts"))
        path = parts[:-len(".parts")]
        self.assertIn("toggle_recording z zasobnika", app.log())
        wait_for("the red tray icon", lambda: app.tray_badge() == "red")
        self.assertFalse(app.info()["mapped"])

        # "Wstrzymaj nagrywanie" (shown only now, second), then "Wznów nagrywanie".
        time.sleep(1)
        app.choose_from_tray(2)
        wait_for("the pause", lambda: "toggle_pause: wstrzymuję" in app.log())
        wait_for("the paused tray icon", lambda: app.tray_badge() == "amber")
        wait_for("FFmpeg to finish the part", lambda: not app.ffmpeg_children())
        app.choose_from_tray(2)
        wait_for("the resume", lambda: "toggle_pause: wznawiam" in app.log())
        wait_for("the red tray icon again", lambda: app.tray_badge() == "red")

        # The window, brought back, shows the recording it did not start.
        app.click_tray(1)
        wait_for("the window to come back", lambda: app.info()["mapped"])
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for("the page to show the recording", lambda: app.look() == {
            "status_red": True, "error_toast": False})

        # "Zatrzymaj nagrywanie": the file is finished, the page and the icon go idle.
        time.sleep(1)
        app.choose_from_tray(1)
        app.wait_finished(path)
        wait_for("the page to show idle", lambda: app.look() == {
            "status_red": False, "error_toast": False})
        wait_for("the plain tray icon", lambda: app.tray_badge() is None)
        info = probe(path)
        self.assertEqual(video_stream(info)["codec_name"], "h264")
        self.assertGreater(float(info["format"]["duration"]), 1.5)
        self.assertEqual(app.recordings(), [path])

    def test_a_recording_started_without_the_window_ends_with_a_notification(self):
        if not shutil.which("dunst") or not shutil.which("dbus-daemon"):
            self.skipTest("needs dunst and dbus-daemon")
        home = tempfile.mkdtemp(prefix="ekr-desktop-")
        # A session bus of the test's own with a real notification server on it.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        self.addCleanup(stop_process, bus)
        self.addCleanup(bus.stdout.close)
        address = bus.stdout.readline().strip()
        bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
        dunst = subprocess.Popen(["dunst"], env=bus_env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, dunst)

        def dunstctl(*args):
            return subprocess.run(["dunstctl", *args], env=bus_env, capture_output=True,
                                  text=True).stdout.strip()
        wait_for("dunst", lambda: dunstctl("count", "displayed") == "0")
        # The desktop's handler of folders, as the file manager would be: notes what it opens.
        opened = os.path.join(home, "opened")
        handler = os.path.join(home, "open-folder")
        with open(handler, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> "{opened}"\n')
        os.chmod(handler, 0o755)
        apps = os.path.join(home, ".local", "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "ekr-folder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Folder\nNoDisplay=true\n"
                    f"Exec={handler} %u\nMimeType=inode/directory;\n")
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=ekr-folder.desktop\n")

        app = self.start(env={"DBUS_SESSION_BUS_ADDRESS": address}, home=home)
        app.wait_page_ready()

        # Started and stopped in the focused window: the page tells, no notification.
        path, _ = app.start_recording_with_f9()
        time.sleep(1)
        app.press_in_window("F9")
        app.wait_finished(path)
        time.sleep(1)
        self.assertEqual(dunstctl("count", "displayed"), "0")
        self.assertEqual(dunstctl("count", "history"), "0")

        # Started from the tray with the window hidden: its end is a notification.
        subprocess.run(["wmctrl", "-c", "Ekranolog"], check=True)
        wait_for("the window to be hidden", lambda: not app.info()["mapped"])
        app.choose_from_tray(1)
        wait_for("the second recording", lambda: app.log().count("start_recording: nagrywam") == 2)
        time.sleep(1.5)
        app.choose_from_tray(1)
        wait_for("the notification", lambda: dunstctl("count", "displayed") == "1")
        [second] = [p for p in app.recordings() if p != path]
        # A click on it (its default action) opens the recordings' folder.
        dunstctl("action", "0")
        wait_for("the folder to be opened", lambda: os.path.exists(opened))
        with open(opened) as f:
            # %u hands a local file's path to the handler.
            self.assertEqual(f.read().strip(), app.videos)
        dunstctl("close-all")
        history = json.loads(dunstctl("history"))["data"][0]
        [shown] = history
        self.assertEqual(shown["summary"]["data"], "Zapisano: " + os.path.basename(second))
        self.assertEqual(shown["body"]["data"], second)
        self.assertEqual(shown["appname"]["data"], "Ekranolog")
        self.assertIn("notifications: otwarto folder " + app.videos, app.log())

    def test_quit_from_tray_finishes_running_recording(self):
        app = self.start()
        app.wait_page_ready()
        path, _ = app.start_recording_with_f9()
        time.sleep(2)
        app.choose_quit()
        rc, err = app.wait_exit()
        self.assertEqual(rc, 0, err)
        info = probe(path)
        self.assertGreater(float(info["format"]["duration"]), 1.0)
        self.assertEqual(video_stream(info)["codec_name"], "h264")

    def test_ffmpeg_dying_mid_recording_reaches_the_page(self):
        app = self.start()
        app.wait_page_ready()
        path, ffmpeg = app.start_recording_with_f9()
        wait_for("the page to show the recording", lambda: app.look() == {
            "status_red": True, "error_toast": False})

        os.kill(int(ffmpeg), signal.SIGKILL)
        # Pushed by the back end: the page says so and goes idle with no stop asked.
        wait_for("the error toast and the idle status", lambda: app.look() == {
            "status_red": False, "error_toast": True})
        self.assertIn("watch_recording: FFmpeg zakończył pracę bez polecenia", app.log())
        # Idle indeed: F9 starts a new recording rather than stopping the old one. (The first
        # one's parts are kept or joined, as much as FFmpeg wrote before it died.)
        before = set(glob.glob(os.path.join(app.videos, "*.parts")))
        app.press_in_window("F9")
        wait_for("the second recording", lambda: app.log().count("start_recording: nagrywam") == 2)
        self.assertNotIn("stop_recording: wywołano", app.log())
        [parts] = set(glob.glob(os.path.join(app.videos, "*.mp4.parts"))) - before
        app.press_in_window("F9")
        second = parts[:-len(".parts")]
        app.wait_finished(second)
        self.assertEqual(video_stream(probe(second))["codec_name"], "h264")

    def test_renderer_crash_ends_with_a_message(self):
        app = self.start()
        app.wait_page_started()
        renderers = [p for p in run("pgrep", "-P", str(app.proc.pid)).split()
                     if "WebKitWebProces" in run("ps", "-o", "comm=", "-p", p)]
        self.assertTrue(renderers)
        for p in renderers:
            os.kill(int(p), signal.SIGKILL)
        rc, err = app.wait_exit()
        self.assertNotEqual(rc, 0)
        self.assertIn("WebKitGTK", err)


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("openbox"), "needs Xvfb and openbox")
class NoTrayTest(unittest.TestCase):
    """A desktop of its own with a window manager and, unless a test starts one, no tray."""

    def setUp(self):
        # Xvfb picks a free display itself: a number chosen here could be one the desktop
        # around these tests (or another run) already uses, and the window manager would
        # then find a display that has one.
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(stop_process, self.xvfb)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.fail("Xvfb did not start")
        display = ":" + number
        env = patch.dict(os.environ, {"DISPLAY": display})
        env.start()
        self.addCleanup(env.stop)
        wait_for("the private display", lambda: subprocess.run(
            ["xdpyinfo"], capture_output=True).returncode == 0)
        # A window manager that has not taken the display after a while is started again;
        # what each start said is kept for the failure message.
        wm_out = tempfile.TemporaryFile()
        self.addCleanup(wm_out.close)
        starts = []

        def start_wm():
            wm_out.write(f"-- openbox start {len(starts) + 1}\n".encode())
            wm_out.flush()
            self.wm = subprocess.Popen(["openbox"], stdout=wm_out, stderr=wm_out)
            starts.append(time.monotonic())

        def wm_ready():
            if "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"):
                return True
            if self.wm.poll() is not None or time.monotonic() - starts[-1] > WAIT / 4:
                wm_out.write(f"-- gave up on it, exit status {self.wm.poll()}\n".encode())
                stop_process(self.wm)
                start_wm()
            return False

        start_wm()
        self.addCleanup(lambda: stop_process(self.wm))
        try:
            wait_for("the window manager", wm_ready)
        except AssertionError:
            wm_out.seek(0)
            raise AssertionError("gave up waiting for the window manager; openbox said:\n" +
                                 wm_out.read().decode(errors="replace"))

    def test_closing_minimises_when_no_tray_icon_is_shown(self):
        app = DesktopApp()
        self.addCleanup(app.close)
        app.wait_page_started()
        subprocess.run(["wmctrl", "-c", "Ekranolog"], check=True)
        # Minimised (the window manager keeps it, iconic), not withdrawn out of reach.
        wait_for("the window to be minimised",
                 lambda: "Iconic" in run("xprop", "-id", app.window, "WM_STATE"))
        time.sleep(1)
        self.assertIn("Iconic", run("xprop", "-id", app.window, "WM_STATE"))
        self.assertIsNone(app.proc.poll())

    def test_hidden_window_comes_back_minimised_when_the_tray_goes_away(self):
        tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "32", "--SetDockType", "true", "--transparent", "false"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, tray)
        wait_for("trayer", tray_running)
        app = DesktopApp()
        self.addCleanup(app.close)
        app.wait_page_started()
        app.tray_icon()
        # With the icon in the tray, closing hides the window.
        subprocess.run(["wmctrl", "-c", "Ekranolog"], check=True)
        wait_for("the window to be hidden", lambda: not app.info()["mapped"])
        self.assertNotIn("Iconic", run("xprop", "-id", app.window, "WM_STATE"))
        # The panel ends: nothing could bring the window back, so it returns minimised.
        stop_process(tray)
        wait_for("the window to be minimised",
                 lambda: "Iconic" in run("xprop", "-id", app.window, "WM_STATE"))
        self.assertIsNone(app.proc.poll())
        self.assertIn("okno wraca zminimalizowane", app.log())


class NoDisplayTest(unittest.TestCase):
    def test_missing_display_is_reported(self):
        home = tempfile.mkdtemp(prefix="ekr-nodisplay-")
        self.addCleanup(shutil.rmtree, home, True)
        cases = [("unset", None), ("no server", ":379")]
        for name, display in cases:
            with self.subTest(name):
                env = dict(os.environ, HOME=home)
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                if display:
                    env["DISPLAY"] = display
                r = subprocess.run([BIN], env=env, capture_output=True, text=True, timeout=WAIT)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("nie można połączyć się z ekranem", r.stderr)
                self.assertIn(display or "nie ustawione", r.stderr)


if __name__ == "__main__":
    unittest.main()
