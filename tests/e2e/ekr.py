"""Helpers for end-to-end tests: a real `ekranolog serve`, ffprobe, and a window to paint."""
import ctypes
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BIN = os.environ.get("EKRANOLOG_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ekranolog")


class Server:
    """`ekranolog serve --port 0` with a private data folder; stops it on close."""

    def __init__(self, env=None, token="e2e-token", home=None, **popen):
        # `home`: the data folder of an earlier server, to start again where it left off.
        self.home = home or tempfile.mkdtemp(prefix="ekr-e2e-")
        e = dict(os.environ)
        e["XDG_DATA_HOME"] = self.home
        e["HOME"] = self.home
        e["XDG_CONFIG_HOME"] = os.path.join(self.home, ".config")
        e["EKRANOLOG_TOKEN"] = token
        e.update(env or {})
        self.token = token
        self.proc = subprocess.Popen([BIN, "serve", "--port", "0"], env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     **popen)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url
        # The program logs to its standard output too: a pipe nobody reads fills after some
        # recordings and then blocks whichever of its threads logs next.
        self._drain = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self._drain.start()
        self.port = int(self.url.split(":")[2].split("/")[0])
        self.base = f"http://127.0.0.1:{self.port}"
        self.log_dir = os.path.join(self.home, "com.ekranolog.app", "logs")

    def request(self, method, path, body=None, headers=None):
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=300) as r:
                return r.status, r.headers.get("Content-Type", ""), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type", ""), e.read().decode()

    def invoke_raw(self, command, args=None, token=None, headers=None):
        h = {"Content-Type": "application/json",
             "Authorization": "Bearer " + (self.token if token is None else token)}
        h.update(headers or {})
        return self.request("POST", "/invoke/" + command, args if args is not None else {}, h)

    def invoke(self, command, args=None):
        """(True, value) on 200, (False, text) on 400."""
        status, _, body = self.invoke_raw(command, args)
        assert status in (200, 400), (status, body)
        return (True, json.loads(body)) if status == 200 else (False, body)

    def app_log(self):
        with open(os.path.join(self.log_dir, "Ekranolog.log"), encoding="utf-8") as f:
            return f.read()

    def close(self):
        stop_process(self.proc)
        self._drain.join(timeout=10)
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Painter:
    """A full-screen X window of one grey level; paint() changes the level and returns (a
    monotonic instant) once the X server has done it."""

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        for name in ("XRootWindow", "XDisplayWidth", "XDisplayHeight"):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XRootWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        for name in ("XMapRaised", "XClearWindow"):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        # A busy X server may turn a connection away for a moment.
        for _ in range(50):
            self.d = x.XOpenDisplay(None)
            if self.d:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("cannot connect to the X display")
        s = x.XDefaultScreen(self.d)
        self.w = x.XCreateSimpleWindow(self.d, x.XRootWindow(self.d, s), 0, 0,
                                       x.XDisplayWidth(self.d, s), x.XDisplayHeight(self.d, s),
                                       0, 0, 0)
        x.XMapRaised(self.d, self.w)
        x.XSync(self.d, 0)

    def paint(self, level):
        """Grey level 0..255 (a 24-bit TrueColor pixel)."""
        self.x.XSetWindowBackground(self.d, self.w, level * 0x010101)
        self.x.XClearWindow(self.d, self.w)
        self.x.XSync(self.d, 0)
        return time.monotonic()

    def close(self):
        self.x.XCloseDisplay(self.d)


class ServerTest(unittest.TestCase):
    """Tests of one class that share one `ekranolog serve` (self.s)."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()


def stop_process(proc):
    """Asks the program to end (it finishes a running recording first), then insists."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=150)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def config(out_dir, **over):
    c = {"source": "screen", "monitor": "all", "format": "mp4", "codec": "h264",
         "resolution": "native", "quality": "high", "fps": 30, "audioSystem": False,
         "audioMic": False, "audioDevice": "", "micDevice": "", "outputDir": out_dir,
         "lanPush": False, "lanTarget": "", "perScreen": False, "windowTitle": "",
         "regionX": 0, "regionY": 0, "regionW": 0, "regionH": 0,
         "monitorX": 0, "monitorY": 0, "monitorW": 0, "monitorH": 0}
    c.update(over)
    return json.dumps(c)


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels,duration"
         ":format=duration,format_name", "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def video_stream(info):
    return next(s for s in info["streams"] if s["codec_type"] == "video")


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode("utf-8", "replace").split("\0")
    except OSError:
        return []


def children(pid, name=None, arg=None):
    """Process ids of the direct children of `pid` (with `name`, those whose command name is
    `name`; with `arg`, those whose command line holds it: the program also runs short FFmpeg
    checks)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and name in (None, comm) and (arg is None or arg in cmdline(int(entry))):
            found.append(int(entry))
    return found


def alive(pid):
    """Whether the process still runs (a zombie waiting for its reaper counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
