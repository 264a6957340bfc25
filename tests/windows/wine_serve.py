"""`ekranolog.exe serve` under Wine for the tests: a private program folder, the HTTP
commands the page uses, and the program's log, all from the Linux side."""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import urllib.error
import urllib.request

BUILD = os.environ["EKR_WIN_BUILD"]
TOKEN = "wine-test-token"


def wine_path(p):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + p.replace("/", "\\")


def page_config(output_dir, **over):
    """The recording most tests start from, as the page sends it (the same as the C++ tests'
    page_config): the whole desktop, MP4/H.264 at high quality, 30 fps, no sound."""
    c = {"source": "screen", "monitor": "all", "format": "mp4", "codec": "h264",
         "quality": "high", "fps": 30, "audioSystem": False, "audioMic": False,
         "outputDir": output_dir, "lanPush": False, "lanTarget": ""}
    c.update(over)
    return c


def unix_path(p):
    """A Windows path the program answered, as a Linux path (Z: or the prefix's C:)."""
    drive, rest = p[0].upper(), p[2:].replace("\\", "/")
    if drive == "Z":
        return rest
    return os.path.join(os.environ["WINEPREFIX"], "drive_" + drive.lower()) + rest


def log_dir():
    dirs = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "AppData",
                                  "Local", "com.ekranolog.app", "logs"))
    assert len(dirs) == 1, dirs
    return dirs[0]


def has_console(exe):
    """Whether Windows gives the program a console: its PE header's subsystem is 3."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    return int.from_bytes(head[pe + 0x5C:pe + 0x5E], "little") == 3


def stop(proc, console):
    """Ends a program started with wine (`console`: has_console() of its file). Wine passes
    SIGINT on as Ctrl+C only to a program with a console; a windowed one (ekranolog.exe with
    its window built in) never sees it and would only be killed after the wait, so it is
    killed at once, as a crash would end it (each recorder's job object ends its FFmpeg)."""
    if proc.poll() is not None:
        return
    if console:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=30)
            return
        except subprocess.TimeoutExpired:
            pass
    proc.kill()
    proc.wait()


class Serve:
    """One `ekranolog.exe serve` with `ffmpeg` (a path) as bin\\ffmpeg.exe beside it, or the
    one in `program_dir` as it is there (an unpacked or installed package, left in place),
    started by the Windows path `exe` when given."""

    def __init__(self, ffmpeg=None, env=None, program_dir=None, exe=None):
        self.owned = program_dir is None
        if self.owned:
            self.dir = tempfile.mkdtemp(prefix="ekr-wine-serve-")
            shutil.copy(os.path.join(BUILD, "ekranolog.exe"), self.dir)
            os.mkdir(os.path.join(self.dir, "bin"))
            os.symlink(ffmpeg, os.path.join(self.dir, "bin", "ffmpeg.exe"))
        else:
            self.dir = program_dir
        full_env = dict(os.environ, EKRANOLOG_TOKEN=TOKEN, **(env or {}))
        own = os.path.join(self.dir, "ekranolog.exe")
        self.console = has_console(own)
        self.proc = subprocess.Popen(["wine", exe or own, "serve",
                                      "--port", "0"], stdout=subprocess.PIPE, env=full_env)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("http://127.0.0.1:"):
            self.close()
            raise AssertionError("serve printed no address: " + line)
        self.url = line
        self.base = line.split("/#")[0]

    def close(self):
        stop(self.proc, self.console)
        self.proc.stdout.close()
        if self.owned:
            shutil.rmtree(self.dir, ignore_errors=True)

    def invoke(self, command, args=None, timeout=120):
        """(True, value) or (False, failure text)."""
        return Bridge(self.base, TOKEN).invoke(command, args, timeout)


class Bridge:
    """The commands of a program already running, at its address with its token."""

    def __init__(self, base, token):
        self.base, self.token = base, token

    def invoke(self, command, args=None, timeout=120):
        """(True, value) or (False, failure text)."""
        req = urllib.request.Request(
            self.base + "/invoke/" + command, data=json.dumps(args or {}).encode(),
            headers={"Authorization": "Bearer " + self.token, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return True, json.loads(r.read().decode())
        except urllib.error.HTTPError as e:
            return False, e.read().decode()


class AppLog:
    """The program's log from the moment this object was made (make it after a Serve)."""

    def __init__(self):
        self.path = os.path.join(log_dir(), "Ekranolog.log")
        self.start = os.path.getsize(self.path) if os.path.exists(self.path) else 0

    def text(self):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            return f.read().decode("utf-8", "replace")
