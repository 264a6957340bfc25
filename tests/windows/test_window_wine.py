"""The Windows window under Wine. WebView2 has no runtime here, so a stand-in
WebView2Loader.dll (built from the SDK's WebView2.h) plays the control: it records what the
shell asks of it and raises the page's events that the test writes to its control file.
Without any loader the program falls back to the loopback bridge. Run by
scripts/test-windows inside the virtual desktop (EKR_WIN_BUILD names the build folder)."""
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from wine_serve import log_dir, page_config, wine_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from x_desktop import Tray, geometry, run, wait_for  # noqa: E402

BUILD = os.environ["EKR_WIN_BUILD"]
TESTS = os.path.join(BUILD, "tests", "windows")
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
UI = os.path.join(TOP, "src", "ui")
# What Wine hands http addresses to instead of a real browser: a script that writes them here.
BROWSER_DIR = tempfile.mkdtemp(prefix="ekr-wine-browser-")
OPENED = os.path.join(BROWSER_DIR, "opened")
SHOTS = os.environ.get("EKR_WINE_SHOTS_DIR")
ORIGIN = "https://ekranolog.localhost"
WAIT = 90  # seconds before a wait gives up: a guard against hangs, not a speed goal


def setUpModule():
    script = os.path.join(BROWSER_DIR, "browser")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >>"{OPENED}"\n')
    os.chmod(script, 0o755)
    # Wine's winebrowser runs the first of these Unix programs for an http address.
    subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers",
                    "/t", "REG_SZ", "/d", script, "/f"], check=True, capture_output=True)


def tearDownModule():
    subprocess.run(["wine", "reg", "delete", "HKCU\\Software\\Wine\\WineBrowser", "/v",
                    "Browsers", "/f"], capture_output=True)
    shutil.rmtree(BROWSER_DIR, ignore_errors=True)


def opened():
    """The addresses the program asked the default browser to open."""
    try:
        with open(OPENED, encoding="utf-8") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def screenshot(name, x=0, y=0, w=None, h=None):
    """Saves part of the screen as a PNG when EKR_WINE_SHOTS_DIR is set."""
    if not SHOTS:
        return
    os.makedirs(SHOTS, exist_ok=True)
    screen_w, screen_h = map(int, run("xdpyinfo").split("dimensions:")[1].split()[0].split("x"))
    size = ["-video_size", f"{min(w, screen_w - x)}x{min(h, screen_h - y)}"] if w else []
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", *size, "-i",
                    f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1",
                    os.path.join(SHOTS, name + ".png")], check=True)


def close_window(wid):
    """Asks the window to close the way a window manager does when its close button is
    clicked: a WM_DELETE_WINDOW message (no window manager runs here)."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 12)]  # the rest of an XEvent
    d = x.XOpenDisplay(None)
    assert d, "no X display"
    ev = ClientMessage(type=33, window=int(wid, 0), format=32)  # ClientMessage
    ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(wid, 0), 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)


def ui_file(name):
    """A front-end file as the program carries it: the page shows the build's version."""
    with open(os.path.join(UI, name), encoding="utf-8") as f:
        text = f.read()
    if name != "index.html":
        return text
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)
    return text.replace("@EKRANOLOG_VERSION@", version)


class Program:
    """ekranolog.exe in a folder of its own, with the stand-in loader when asked."""

    def __init__(self, loader, extra_env=None, ffmpeg=False):
        self.dir = tempfile.mkdtemp(prefix="ekr-wine-window-")
        shutil.copy(os.path.join(BUILD, "ekranolog.exe"), self.dir)
        if loader:
            shutil.copy(os.path.join(TESTS, "webview2-standin", "WebView2Loader.dll"), self.dir)
        if ffmpeg:
            shutil.copy(os.path.join(TESTS, "ffmpeg.exe"), self.dir)
        self.log = os.path.join(self.dir, "webview2.log")
        self.control = os.path.join(self.dir, "webview2.control")
        open(self.control, "w").close()
        env = dict(os.environ, EKR_WV2_LOG=wine_path(self.log),
                   EKR_WV2_CONTROL=wine_path(self.control), **(extra_env or {}))
        self.proc = subprocess.Popen(["wine", os.path.join(self.dir, "ekranolog.exe")],
                                     stdout=subprocess.PIPE, env=env)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def calls(self):
        try:
            with open(self.log, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_call(self, what, match):
        return wait_for(what, lambda: next((c for c in self.calls() if match(c)), None))

    def send(self, line):
        with open(self.control, "a", encoding="utf-8") as f:
            f.write(line + "\n")

    def window(self):
        ids = run("xdotool", "search", "--name", "^Ekranolog$").split()
        for wid in ids:
            if geometry(wid)["size"][0] > 100:
                return wid
        return None

    def wait_page(self):
        """Waits for the page to be loaded; this run's key of the bridge."""
        script = self.wait_call("the bridge script",
                                lambda c: c["call"] == "AddScriptToExecuteOnDocumentCreated")
        self.wait_call("the first navigation", lambda c: c["call"] == "Navigate")
        return re.search(r"const key = '([0-9a-f]+)'", script["script"]).group(1)

    def posted(self):
        """Every message the host posted to the page, in order."""
        return [json.loads(c["text"]) for c in self.calls()
                if c["call"] == "PostWebMessageAsString"]

    def answer(self, message, source=ORIGIN + "/index.html"):
        """Posts a page message; the host's answer with the same id (or id null)."""
        seen = len(self.posted())
        self.send("message " + source + " " + json.dumps(message))
        want = message.get("id")
        return wait_for("the answer to " + json.dumps(message), lambda: next(
            (r for r in self.posted()[seen:] if "event" not in r and r["id"] == want), None))


class WindowWithStandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Program(loader=True)
        cls.key = cls.app.wait_page()
        cls.wid = wait_for("the window", cls.app.window)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def answer(self, message, source=ORIGIN + "/index.html"):
        return self.app.answer(message, source)

    def test_bridge_script_comes_before_the_first_navigation(self):
        calls = [c["call"] for c in self.app.calls()]
        self.assertLess(calls.index("AddScriptToExecuteOnDocumentCreated"),
                        calls.index("Navigate"))
        navigate = next(c for c in self.app.calls() if c["call"] == "Navigate")
        self.assertEqual(navigate["uri"], ORIGIN + "/index.html")
        script = next(c for c in self.app.calls()
                      if c["call"] == "AddScriptToExecuteOnDocumentCreated")["script"]
        self.assertIn("window.chrome.webview", script)
        self.assertIn("ekranologBridge", script)
        self.assertIn({"call": "AddWebResourceRequestedFilter", "uri": ORIGIN + "/*"},
                      self.app.calls())

    def test_embedded_files_are_served_from_memory(self):
        cases = [("/index.html", "index.html", "text/html"),
                 ("/app.js", "app.js", "text/javascript"),
                 ("/styles.css?v=1", "styles.css", "text/css"),
                 ("/no/such/file", "index.html", "text/html"),
                 ("", "index.html", "text/html")]
        for path, name, ctype in cases:
            with self.subTest(path=path):
                uri = ORIGIN + path
                self.app.send("request " + uri)
                r = self.app.wait_call("the response for " + uri,
                                       lambda c: c["call"] == "response" and c["uri"] == uri)
                self.assertEqual(r["status"], 200)
                self.assertIn("Content-Type: " + ctype, r["headers"])
                self.assertEqual(r["body"], ui_file(name))

    def test_commands_answer_with_json(self):
        ok = self.answer({"key": self.key, "op": "invoke", "command": "get_default_output_dir",
                          "args": {}, "id": 11})
        self.assertTrue(ok["ok"], ok)
        self.assertTrue(ok["value"].endswith("\\Videos\\Ekranolog"), ok)
        # No FFmpeg anywhere near: the command's own failure text.
        failed = self.answer({"key": self.key, "op": "invoke", "command": "check_ffmpeg",
                              "args": {}, "id": 12})
        self.assertEqual(failed, {"id": 12, "ok": False,
                                  "error": "FFmpeg nie znaleziony. Sprawdź instalację."})
        unknown = self.answer({"key": self.key, "op": "invoke", "command": "List_monitors",
                               "args": {}, "id": 13})
        self.assertFalse(unknown["ok"])
        self.assertIn("List_monitors", unknown["error"])
        for message, source in [({"key": "0" * 32, "op": "center", "id": 14}, ORIGIN + "/"),
                                ({"key": self.key, "op": "center", "id": 15},
                                 "https://example.com/")]:
            with self.subTest(message=message, source=source):
                refused = self.answer(message, source)
                self.assertEqual(refused["error"], "odmowa dostępu")

    def test_window_operations_size_and_centre_the_window(self):
        screen_w, screen_h = map(int, os.environ.get("EKR_SCREEN", "1280x720").split("x"))
        for op in ({"op": "setMinSize", "width": 520, "height": 560},
                   {"op": "setSize", "width": 620, "height": 600}, {"op": "center"}):
            r = self.answer(dict(op, key=self.key, id=20))
            self.assertEqual(r, {"id": 20, "ok": True, "value": None})
        g = wait_for("the new size", lambda: (lambda g: g if g["size"] == (620, 600) else None)(
            geometry(self.wid)))
        # Centred: the client area's middle near the screen's (the frame shifts it a little).
        cx = g["pos"][0] + g["size"][0] // 2
        self.assertLess(abs(cx - screen_w // 2), 40, g)
        self.assertGreaterEqual(g["pos"][1], 0)
        # The control follows the client area.
        self.app.wait_call("the control's new bounds", lambda c: c["call"] == "put_Bounds"
                           and (c["width"], c["height"]) == (620, 600))
        bad = self.answer({"key": self.key, "op": "setSize", "width": 0, "height": 600, "id": 21})
        self.assertEqual(bad["error"], "nieprawidłowy rozmiar okna")

    def test_leaving_our_origin_is_refused(self):
        cases = [("navigate", "https://example.com/", True),
                 ("navigate", "https://ekranolog.localhost.example.com/", True),
                 ("navigate", ORIGIN + "/index.html", False)]
        for verb, uri, cancelled in cases:
            with self.subTest(uri=uri):
                self.app.send(f"{verb} {uri}")
                r = self.app.wait_call("the decision on " + uri, lambda c: c["call"] == "navigation"
                                       and c["uri"] == uri)
                self.assertEqual(r["cancel"], cancelled)
        self.app.send("newwindow https://example.com/")
        r = self.app.wait_call("the new-window decision", lambda c: c["call"] == "newwindow")
        self.assertTrue(r["handled"])


class PushedEvents(unittest.TestCase):
    def test_recording_that_ends_by_itself_is_posted_to_the_page(self):
        # The stand-in FFmpeg dies a few seconds into the recording, as a crashed one does.
        app = Program(loader=True, ffmpeg=True, extra_env={"FAKE_DIE_AFTER_MS": "3000"})
        self.addCleanup(app.close)
        out = tempfile.mkdtemp(prefix="ekr-wine-out-")
        self.addCleanup(shutil.rmtree, out, True)
        key = app.wait_page()
        config = page_config(wine_path(out))
        started = app.answer({"key": key, "op": "invoke", "command": "start_recording",
                              "args": {"config": json.dumps(config)}, "id": 1})
        self.assertTrue(started["ok"], started)
        [path] = started["value"]["paths"]

        # A recording an earlier test's program left unfinished may be announced first.
        def ends():
            return [m for m in app.posted()
                    if "event" in m and m["event"].get("type") not in ("notice", "state")]
        event = wait_for("the pushed end of the recording",
                         lambda: next((m["event"] for m in ends()), None))
        self.assertEqual(event["type"], "recording-ended")
        self.assertTrue(event["message"].startswith("FFmpeg zakończył się z błędem: "), event)
        self.assertIn(path, event["message"])
        # Nothing else carries it: a pushed event has no id of a call.
        self.assertEqual(ends(), [{"event": event}])

        # The next stop answers the same failure, once.
        stops = [app.answer({"key": key, "op": "invoke", "command": "stop_recording",
                             "args": {}, "id": n}) for n in (2, 3)]
        self.assertEqual(stops, [{"id": 2, "ok": False, "error": event["message"]},
                                 {"id": 3, "ok": False, "error": "Nie trwa nagrywanie"}])


def tray_icons():
    """The icons Wine docks in the XEmbed tray: small mapped windows of Wine's explorer.exe,
    which keeps the tray icons of every program."""
    icons = []
    for wid in run("xdotool", "search", "--classname", "explorer.exe").split():
        g = geometry(wid)
        if g["mapped"] and 0 < g["size"][0] <= 64:
            icons.append((wid, g))
    return icons


def tray_icon(exclude):
    return next(((wid, g) for wid, g in tray_icons() if wid not in exclude), None)


def popup_menu():
    """An open popup menu: a viewable override-redirect top-level of Wine."""
    tree = run("xwininfo", "-root", "-children")
    for wid in re.findall(r"^\s+(0x[0-9a-f]+) .*\(\"ekranolog\.exe\" ", tree, re.M):
        info = run("xwininfo", "-id", wid)
        if "Override Redirect State: yes" in info and "IsViewable" in info:
            g = geometry(wid)
            if g["size"][0] > 20 and g["size"][1] > 20:
                return g
    return None


class WithTray(unittest.TestCase):
    """Tests that use the tray icon, in an XEmbed tray (trayer), as Wine docks it."""

    @classmethod
    def setUpClass(cls):
        cls.trayer = Tray()

    @classmethod
    def tearDownClass(cls):
        cls.trayer.stop()

    def click_icon(self, app, button, exclude):
        _, g = wait_for("the tray icon", lambda: tray_icon(exclude))
        x, y = g["pos"][0] + g["size"][0] // 2, g["pos"][1] + g["size"][1] // 2
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button)],
                       check=True)
        return wait_for("the tray menu", popup_menu)

    def choose(self, menu, item, count):
        """Clicks item `item` (from 0) of the menu's `count` items: idle "Rozpocznij
        nagrywanie", "Pokaż Ekranolog", "Zamknij"; while recording "Zatrzymaj nagrywanie",
        "Wstrzymaj nagrywanie" (or "Wznów nagrywanie") before those two."""
        (x, y), (w, h) = menu["pos"], menu["size"]
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2),
                        str(y + h * (2 * item + 1) // (2 * count)), "click", "1"], check=True)


class TrayIcon(WithTray):
    """The tray icon beside the window."""

    def test_icon_shows_the_window_and_quit_finishes_the_recording(self):
        app = Program(loader=True, ffmpeg=True)
        self.addCleanup(app.close)
        out = tempfile.mkdtemp(prefix="ekr-wine-out-")
        self.addCleanup(shutil.rmtree, out, True)
        key = app.wait_page()
        wid = wait_for("the window", app.window)
        config = page_config(wine_path(out))
        started = app.answer({"key": key, "op": "invoke", "command": "start_recording",
                              "args": {"config": json.dumps(config)}, "id": 1})
        self.assertTrue(started["ok"], started)
        [path] = started["value"]["paths"]

        # Closing only hides the window; the program and its recording go on.
        close_window(wid)
        wait_for("the window to hide", lambda: not geometry(wid)["mapped"])
        time.sleep(1)
        self.assertIsNone(app.proc.poll())

        # A left click on the icon brings the window back and opens the menu.
        menu = self.click_icon(app, 1, [wid])
        wait_for("the window to come back", lambda: geometry(wid)["mapped"])
        (mx, my), (mw, mh) = menu["pos"], menu["size"]
        screenshot("wine-tray-menu", max(mx - 120, 0), max(my - 60, 0), mw + 240, mh + 140)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_for("the menu to close", lambda: not popup_menu())

        # "Zamknij" finishes the recording (FFmpeg is asked to quit and writes its file) and
        # ends the program with 0.
        self.choose(self.click_icon(app, 3, [wid]), 3, 4)
        rc = app.proc.wait(timeout=WAIT)
        self.assertEqual(rc, 0)
        with open(os.path.join(out, path.split("\\")[-1]), encoding="utf-8") as f:
            # What the stand-in writes when asked to quit, not a file cut off.
            self.assertIn("arg gdigrab\n", f.read())


    def test_tray_menu_starts_pauses_and_stops_and_the_page_hears_each_change(self):
        app = Program(loader=True, ffmpeg=True)
        self.addCleanup(app.close)
        out = tempfile.mkdtemp(prefix="ekr-wine-out-")
        self.addCleanup(shutil.rmtree, out, True)
        key = app.wait_page()
        wid = wait_for("the window", app.window)
        # The page keeps its folder; the tray records with the page's choices.
        kept = app.answer({"key": key, "op": "invoke", "command": "save_settings",
                           "args": {"changes": json.dumps({"outputDir": wine_path(out),
                                                           "codec": "mpeg4"})}, "id": 1})
        self.assertTrue(kept["ok"], kept)
        close_window(wid)
        wait_for("the window to hide", lambda: not geometry(wid)["mapped"])

        def states():
            return [m["event"] for m in app.posted()
                    if "event" in m and m["event"].get("type") == "state"]
        steps = [((0, 3), "recording"), ((1, 4), "paused"), ((1, 4), "recording"),
                 ((0, 4), "idle")]
        for n, ((item, count), want) in enumerate(steps, 1):
            self.choose(self.click_icon(app, 3, [wid]), item, count)
            wait_for(f"the page to hear {want}", lambda: len(states()) == n)
            self.assertEqual(states()[-1]["state"], want, states())
            wait_for("the menu to close", lambda: not popup_menu())
            time.sleep(1)
        self.assertFalse(geometry(wid)["mapped"], "the window stayed hidden")
        [path] = states()[-1]["paths"]
        self.assertEqual(states()[0]["paths"], [path])
        name = path.split("\\")[-1]
        self.assertEqual(os.listdir(out), [name])
        with open(os.path.join(out, name), encoding="utf-8") as f:
            joined = f.read()
        # Two parts of the stand-in FFmpeg, each with the kept codec.
        self.assertEqual(joined.count("arg gdigrab\n"), 2, joined)
        self.assertIn("arg mpeg4\n", joined)
        # Started from the tray: the shell took the balloon that names the file.
        with open(os.path.join(log_dir(), "Ekranolog.log"), encoding="utf-8") as f:
            self.assertIn("shell: powiadomienie w zasobniku: Zapisano: " + name, f.read())
        self.choose(self.click_icon(app, 3, [wid]), 2, 3)
        self.assertEqual(app.proc.wait(timeout=WAIT), 0)


class WithoutRuntime(WithTray):
    """No loader, or a loader that finds no runtime: the page over the loopback bridge."""

    def check_fallback(self, app):
        # The log's lines go to standard output too; the address is one line among them.
        url = ""
        for _ in range(50):
            url = app.proc.stdout.readline().decode().strip()
            if url.startswith("http://") or not url:
                break
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32}$")
        # The same address went to the default browser (here Wine's stand-in for it).
        wait_for("the page opened in the browser", lambda: url in opened())
        base, token = url.split("/#token=")
        with urllib.request.urlopen(base + "/", timeout=30) as r:
            page = r.read().decode()
        self.assertIn('<script src="http-bridge.js"></script>', page)
        req = urllib.request.Request(base + "/invoke/get_default_output_dir", data=b"{}",
                                     headers={"Authorization": "Bearer " + token})
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertTrue(json.loads(r.read().decode()).endswith("\\Videos\\Ekranolog"))
        bad = urllib.request.Request(base + "/invoke/get_default_output_dir", data=b"{}",
                                     headers={"Authorization": "Bearer nope"})
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(bad, timeout=30)
        self.assertEqual(e.exception.code, 401)
        # The note says what is missing; the main window itself stays hidden.
        self.note_open()
        return url

    def note_open(self):
        return wait_for("the note about the runtime", lambda: run(
            "xdotool", "search", "--onlyvisible", "--name", "^Ekranolog$").split())

    def test_no_loader_and_the_tray_while_the_note_is_open(self):
        # Icons of programs ended before this one may still stand in the tray a while.
        earlier = [wid for wid, _ in tray_icons()]
        app = Program(loader=False)
        self.addCleanup(app.close)
        url = self.check_fallback(app)
        screenshot("wine-runtime-note")

        # Nobody has read the note yet, and the tray answers: a left click opens the page again
        # and the menu, whose "Pokaż Ekranolog" opens it once more.
        menu = self.click_icon(app, 1, earlier)
        wait_for("the page opened by the click", lambda: opened().count(url) == 2)
        (mx, my), (mw, mh) = menu["pos"], menu["size"]
        screenshot("wine-fallback-tray-menu", max(mx - 120, 0), max(my - 60, 0), mw + 240,
                   mh + 140)
        self.choose(menu, 1, 3)
        wait_for("the page opened from the menu", lambda: opened().count(url) == 3)
        wait_for("the menu to close", lambda: not popup_menu())

        # "Zamknij" ends the program with 0, the note still open.
        self.note_open()
        self.choose(self.click_icon(app, 3, earlier), 2, 3)
        self.assertEqual(app.proc.wait(timeout=WAIT), 0)
        self.assertEqual(opened().count(url), 3)

    def test_loader_without_runtime(self):
        app = Program(loader=True, extra_env={"EKR_WV2_NO_RUNTIME": "1"})
        try:
            self.check_fallback(app)
            self.assertFalse([c for c in app.calls() if c["call"] == "CreateCoreWebView2Controller"])
        finally:
            app.close()


class Resources(unittest.TestCase):
    def test_icon_version_and_manifest(self):
        out = subprocess.run(["wine", os.path.join(TESTS, "read_resources.exe"),
                              wine_path(os.path.join(BUILD, "ekranolog.exe"))],
                             capture_output=True, text=True, check=True).stdout
        res = json.loads(out)
        self.assertEqual(res["icons"], [{"size": s, "bits": 32} for s in (16, 24, 32, 48, 64, 256)])
        self.assertEqual(res["version"], {"CompanyName": "ekranolog", "FileDescription": "Ekranolog",
                                          "ProductName": "Ekranolog", "FileVersion": "1.0.20",
                                          "ProductVersion": "1.0.20"})
        manifest = res["manifest"]
        self.assertIn('level="asInvoker"', manifest)
        self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
        for os_id in ("35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                      "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"):
            self.assertIn(os_id, manifest)
        self.assertIn("PerMonitorV2", manifest)


class OneInstance(unittest.TestCase):
    """A second start, the command line and the hotkeys against the running window."""

    def command(self, app, *args):
        p = subprocess.run(["wine", os.path.join(app.dir, "ekranolog.exe"), *args],
                           capture_output=True, timeout=WAIT)
        return p.returncode, p.stdout.decode("utf-8", "replace").strip()

    def test_second_start_command_line_and_the_hotkeys_settings(self):
        app = Program(loader=True)
        self.addCleanup(app.close)
        key = app.wait_page()
        wait_for("the window", app.window)
        self.assertEqual(self.command(app, "--stop"), (4, ""))
        self.assertEqual(self.command(app, "--show"), (0, "Pokazano okno Ekranolog"))
        rc, out = self.command(app)
        self.assertEqual((rc, out), (0, "Ekranolog już działa: pokazano jego okno."))
        self.assertIsNone(app.proc.poll())
        # The hotkeys are the running program's; one it holds is taken for anyone else,
        # which the settings report beside the field.
        answer = app.answer({"key": key, "op": "invoke", "command": "get_settings",
                             "args": {}, "id": 41})
        self.assertEqual(answer["value"]["shortcuts"]["mode"], "global", answer)
        self.assertEqual(answer["value"]["shortcuts"]["problems"], {}, answer)
        changed = app.answer({"key": key, "op": "invoke", "command": "save_settings",
                              "args": {"changes": json.dumps({"shortcutPause": "Ctrl+Shift+F9"})},
                              "id": 42})
        self.assertEqual(changed["value"]["shortcuts"]["problems"],
                         {"shortcutPause": "Ten sam skrót ma już start/stop"}, changed)
        # Killed: nothing of it stays to take a later start for a second one.
        app.proc.kill()
        app.proc.wait()
        wait_for("the instance to be gone", lambda: self.command(app, "--show")[0] == 3)


if __name__ == "__main__":
    unittest.main()
