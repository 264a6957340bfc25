"""Helpers for end-to-end tests: a real `ekranolog serve` and ffprobe."""
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

BIN = os.environ.get("EKRANOLOG_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "ekranolog")


class Server:
    """`ekranolog serve --port 0` with a private data folder; stops it on close."""

    def __init__(self, env=None, token="e2e-token"):
        self.home = tempfile.mkdtemp(prefix="ekr-e2e-")
        e = dict(os.environ)
        e["XDG_DATA_HOME"] = self.home
        e["HOME"] = self.home
        e["EKRANOLOG_TOKEN"] = token
        e.update(env or {})
        self.token = token
        self.proc = subprocess.Popen([BIN, "serve", "--port", "0"], env=e,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url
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
        self.proc.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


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
