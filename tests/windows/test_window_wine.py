"""The Windows window under Wine. WebView2 has no runtime here, so a stand-in
WebView2Loader.dll (built from the SDK's WebView2.h) plays the control: it records what the
shell asks of it and raises the page's events that the test writes to its control file.
Without any loader the program falls back to the loopback bridge. Run by
scripts/test-windows inside the virtual desktop (EKR_WIN_BUILD names the build folder)."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.request

BUILD = os.environ["EKR_WIN_BUILD"]
TESTS = os.path.join(BUILD, "tests", "windows")
UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "ui")
ORIGIN = "https://ekranolog.localhost"
WAIT = 90  # seconds before a wait gives up: a guard against hangs, not a speed goal


def wine_path(p):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + p.replace("/", "\\")


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def wait_for(what, check, limit=WAIT):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.2)


def ui_file(name):
    with open(os.path.join(UI, name), encoding="utf-8") as f:
        return f.read()


def geometry(wid):
    fields = {}
    for line in run("xwininfo", "-id", wid).splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return {"mapped": fields.get("Map State") == "IsViewable",
            "size": (int(fields.get("Width", 0)), int(fields.get("Height", 0))),
            "pos": (int(fields.get("Absolute upper-left X", 0)),
                    int(fields.get("Absolute upper-left Y", 0)))}


class Program:
    """ekranolog.exe in a folder of its own, with the stand-in loader when asked."""

    def __init__(self, loader, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="ekr-wine-window-")
        shutil.copy(os.path.join(BUILD, "ekranolog.exe"), self.dir)
        if loader:
            shutil.copy(os.path.join(TESTS, "webview2-standin", "WebView2Loader.dll"), self.dir)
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


class WindowWithStandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Program(loader=True)
        script = cls.app.wait_call("the bridge script",
                                   lambda c: c["call"] == "AddScriptToExecuteOnDocumentCreated")
        cls.key = re.search(r"const key = '([0-9a-f]+)'", script["script"]).group(1)
        cls.app.wait_call("the first navigation", lambda c: c["call"] == "Navigate")
        cls.wid = wait_for("the window", cls.app.window)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def answer(self, message, source=ORIGIN + "/index.html"):
        """Posts a page message; the host's answer with the same id (or id null)."""
        self.app.send("message " + source + " " + json.dumps(message))
        want = message.get("id")
        seen = len([c for c in self.app.calls() if c["call"] == "PostWebMessageAsString"])

        def reply():
            replies = [json.loads(c["text"]) for c in self.app.calls()
                       if c["call"] == "PostWebMessageAsString"]
            return next((r for r in replies[seen:] if r["id"] == want), None)
        return wait_for("the answer to " + json.dumps(message), reply)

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


class WithoutRuntime(unittest.TestCase):
    """No loader, or a loader that finds no runtime: the page over the loopback bridge."""

    def check_fallback(self, app):
        # The log's lines go to standard output too; the address is one line among them.
        url = ""
        for _ in range(50):
            url = app.proc.stdout.readline().decode().strip()
            if url.startswith("http://") or not url:
                break
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32}$")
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
        wait_for("the note about the runtime", lambda: run(
            "xdotool", "search", "--onlyvisible", "--name", "^Ekranolog$").split())

    def test_no_loader(self):
        app = Program(loader=False)
        try:
            self.check_fallback(app)
        finally:
            app.close()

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


if __name__ == "__main__":
    unittest.main()
