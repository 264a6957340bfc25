"""Recordings on a Wayland desktop through the real ScreenCast portal, PipeWire and FFmpeg
(run inside EKR_OUTPUTS=2 scripts/with-wayland: sway without a screen and with two outputs,
xdg-desktop-portal-wlr whose chooser is tests/wayland/chooser)."""
import base64
import concurrent.futures
import contextlib
import glob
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from ekr import Server, children, config, probe, video_stream  # noqa: E402
from test_failures import poll_events  # noqa: E402
from test_pause import decode_errors, first_frame_time  # noqa: E402

WL_DIR = os.environ.get("EKR_WL_DIR", "")
SCREEN = tuple(map(int, os.environ.get("EKR_SCREEN", "1280x720").split("x")))


def chooser_calls():
    return len((read(os.path.join(WL_DIR, "chooser.log")) or "").splitlines())


@contextlib.contextmanager
def chooser_answer(answer):
    """What the portal's chooser answers while the block runs ("refuse" declines)."""
    path = os.path.join(WL_DIR, "choice")
    with open(path, "w", encoding="utf-8") as f:
        f.write(answer)
    try:
        yield
    finally:
        os.remove(path)


@contextlib.contextmanager
def client(*argv, delay=0.0, output="HEADLESS-1"):
    """A Wayland client on an output of the test desktop; `delay` starts it that much later.
    xdpw sends a cast's first frame only once that output changes, so a test's picture moves
    where it records."""
    subprocess.run(["swaymsg", "focus", "output", output], check=True, capture_output=True)
    cmd = ["sh", "-c", f"sleep {delay}; exec \"$@\"", "client", *argv]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield p
    finally:
        p.terminate()
        p.wait()


def read(path):
    """The file's text, None when there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def fresh_backend():
    """Restarts the portal's backend (scripts/with-wayland brings it back). xdpw 0.7.0 keeps a
    closed cast's capture until its output next changes, and a new cast of that output then
    gets no first frame; tests that need a first frame from a still or second output start
    from a backend without old casts."""
    pid_file = os.path.join(WL_DIR, "xdpw.pid")
    old = read(pid_file)
    os.kill(int(old), signal.SIGKILL)
    for _ in range(100):
        now = read(pid_file)
        if now and now != old and subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner",
                 "string:org.freedesktop.impl.portal.desktop.wlr"],
                capture_output=True, text=True).stdout.count("boolean true"):
            return
        time.sleep(0.1)
    raise AssertionError("the portal backend did not come back")


def bmp_of(url):
    """ffprobe's "codec,width,height" of a data URL's BMP."""
    prefix = "data:image/bmp;base64,"
    if not url.startswith(prefix):
        return url[:60]
    with tempfile.NamedTemporaryFile(suffix=".bmp") as f:
        f.write(base64.b64decode(url[len(prefix):], validate=True))
        f.flush()
        return subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
             "csv=p=0", f.name], check=True, capture_output=True, text=True).stdout.strip()


def fps_of(stream):
    num, den = stream["r_frame_rate"].split("/")
    return round(int(num) / int(den))


def desktop_frames(log):
    """(frames the desktop sent, frames written) of the last recording in the program's log."""
    found = re.findall(r"obraz z portalu: (\d+) klatek od pulpitu, (\d+) zapisanych", log)
    return tuple(map(int, found[-1])) if found else None


# The pattern on HEADLESS-2 (right of HEADLESS-1): four quadrants of the output, so a
# region's colours tell which part of which output it was cut from.
QUADRANT_RGB = [(220, 30, 30), (30, 200, 40), (40, 60, 220), (230, 220, 30)]  # TL TR BL BR


def second_monitor():
    """HEADLESS-2 as the program lists it before any turn: right of HEADLESS-1, same size."""
    w, h = SCREEN
    return {"label": "HEADLESS-2", "x": w, "y": 0, "width": w, "height": h, "scale": 1.0}


def quadrant_colour(x, y, monitor=None):
    """The pattern's colour at (x, y) of the virtual desktop, None off `monitor` (as the program
    lists it: at its logical place, its size in pixels; HEADLESS-2 by default)."""
    m = monitor or second_monitor()
    dx, dy = x - m["x"], y - m["y"]
    if not (0 <= dx < m["width"] and 0 <= dy < m["height"]):
        return None
    return QUADRANT_RGB[(2 if dy >= m["height"] // 2 else 0) + (1 if dx >= m["width"] // 2 else 0)]


def assert_holds_the_pattern(test, path, region, monitor=None):
    """The recording at `path` is `region` (x, y, width, height) of the pattern on `monitor`:
    its size, and each quadrant's colour a few pixels inside its share, corners among them."""
    m = monitor or second_monitor()
    rx, ry, rw, rh = region
    fw, fh, data = frame_rgb(path)
    test.assertEqual((fw, fh), (rw, rh))
    split_x, split_y = m["x"] + m["width"] // 2 - rx, m["y"] + m["height"] // 2 - ry
    for px, py in [(4, 4), (split_x - 6, split_y - 6), (split_x + 6, 4), (rw - 5, split_y - 6),
                   (4, rh - 5), (split_x - 6, split_y + 6), (rw - 5, rh - 5),
                   (split_x + 6, split_y + 6)]:
        with test.subTest(x=px, y=py):
            got = tuple(data[(py * fw + px) * 3:(py * fw + px) * 3 + 3])
            want = quadrant_colour(rx + px, ry + py, m)
            test.assertTrue(all(abs(a - b) <= 40 for a, b in zip(got, want)), (got, want))


@contextlib.contextmanager
def turned(transform, scale, output="HEADLESS-2"):
    """The output turned ("90", "flipped-270", …) and scaled while the block runs."""
    subprocess.run(["swaymsg", "output", output, "transform", transform, "scale", str(scale)],
                   check=True, capture_output=True)
    try:
        yield
    finally:
        subprocess.run(["swaymsg", "output", output, "transform", "normal", "scale", "1"],
                       check=True, capture_output=True)


@contextlib.contextmanager
def unnamed():
    """A desktop that does not say which monitor it shared while the block runs: the portal
    keeps no grant, so no output's name (tests/wayland/xdpw_shm_shim.c), and xdpw's stream
    place is (0, 0) whatever it shares."""
    path = os.path.join(WL_DIR, "unnamed")
    open(path, "w", encoding="utf-8").close()
    try:
        yield
    finally:
        os.remove(path)


def units_to_pixels(monitors):
    """The program places each monitor at its logical place times the largest scale, so that
    scaled monitors side by side do not overlap in pixels."""
    return max(m["scale"] for m in monitors)


def layout_extent(monitors):
    """The compositor's layout (logical units) around the listed monitors: the virtual
    pointer's range."""
    k = units_to_pixels(monitors)
    return (max(round(m["x"] / k + m["width"] / m["scale"]) for m in monitors),
            max(round(m["y"] / k + m["height"] / m["scale"]) for m in monitors))


def logical_box(m, monitors):
    """(x, y, width, height) of a listed monitor in the compositor's logical units."""
    k = units_to_pixels(monitors)
    return (round(m["x"] / k), round(m["y"] / k), round(m["width"] / m["scale"]),
            round(m["height"] / m["scale"]))


def across_the_middle(m, monitors):
    """A drag (logical x0, y0, x1, y1) on monitor `m` across its middle, off-centre, so each
    quadrant's share differs and a turned, mirrored or scaled cut shows other colours; and the
    region (pixels of the virtual desktop) it should give."""
    lx, ly, lw, lh = logical_box(m, monitors)
    x0, y0 = lx + lw // 2 - lw // 5, ly + lh // 2 - lh // 6
    x1, y1 = lx + lw // 2 + lw // 4, ly + lh // 2 + lh // 5
    s = m["scale"]
    # (sides even, as every region is recorded)
    return (x0, y0, x1, y1), (m["x"] + round((x0 - lx) * s), m["y"] + round((y0 - ly) * s),
                              round((x1 - x0) * s) // 2 * 2, round((y1 - y0) * s) // 2 * 2)


# Outputs turned and scaled as a user may have them: (transform, scale).
TURNS = [("90", 1), ("flipped-270", 1.5), ("normal", 2)]


@contextlib.contextmanager
def quadrants(output="HEADLESS-2"):
    """The pattern as the output's background (swaybg, a layer-shell client), drawn afresh
    after a backend restart so the cast has a first frame of it."""
    w, h = SCREEN
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "quadrants.png")
        colours = [f"color=c=0x{r:02x}{g:02x}{b:02x}:s={w // 2}x{h // 2}" for r, g, b in QUADRANT_RGB]
        subprocess.run(
            ["ffmpeg", "-v", "error", *sum((["-f", "lavfi", "-i", c] for c in colours), []),
             "-filter_complex", "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack",
             "-frames:v", "1", "-y", png], check=True)
        fresh_backend()
        p = subprocess.Popen(["swaybg", "-o", output, "-i", png, "-m", "stretch"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            yield
        finally:
            p.terminate()
            p.wait()


def frame_rgb(path, at=0.7):
    """(width, height, rgb24 bytes) of the video's frame at `at` seconds."""
    [stream] = [s for s in probe(path)["streams"] if s["codec_type"] == "video"]
    w, h = stream["width"], stream["height"]
    data = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", str(at), "-i", path, "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    return w, h, data


def screen_rgb(x, y):
    """The compositor's picture at (x, y) of the layout, as grim takes it."""
    ppm = subprocess.run(["grim", "-g", f"{x},{y} 1x1", "-t", "ppm", "-"], check=True,
                         capture_output=True).stdout
    return tuple(ppm[-3:])


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and WL_DIR, "needs scripts/with-wayland")
class WaylandRecordingTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.close)
        self.out = tempfile.mkdtemp(prefix="ekr-wl-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def record(self, seconds, **over):
        """Records for `seconds`; (path, shortest and longest length the file may have)."""
        before = time.monotonic()
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, **over)})
        self.assertTrue(ok, started)
        began = time.monotonic()
        time.sleep(seconds)
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["paths"], started["paths"])
        return started["path"], seconds - 0.3, time.monotonic() - before + 0.3

    def assert_length(self, seconds, shortest, longest):
        self.assertGreaterEqual(seconds, shortest)
        self.assertLessEqual(seconds, longest)

    def test_a_moving_client_gives_the_size_rate_and_length_asked_for(self):
        w, h = SCREEN
        cases = [
            # (settings, codec, width, height, fps, with sound)
            ({}, "h264", w, h, 30, False),
            ({"fps": 15, "format": "mkv", "codec": "h265", "quality": "low"}, "hevc", w, h, 15,
             False),
            # (60 frames a second of a pixman desktop do not keep up on a busy two-core machine)
            ({"resolution": "480p", "audioSystem": True, "audioMic": True,
              "micDevice": "Wirtualny_mikrofon"}, "h264", 854, round(h * 854 / w / 2) * 2, 30,
             True),
        ]
        with client("weston-presentation-shm"):
            time.sleep(0.5)
            for over, codec, width, height, fps, sound in cases:
                with self.subTest(**over):
                    path, shortest, longest = self.record(3.0, **over)
                    info = probe(path)
                    v = video_stream(info)
                    self.assertEqual((v["codec_name"], v["width"], v["height"], fps_of(v)),
                                     (codec, width, height, fps))
                    self.assert_length(float(info["format"]["duration"]), shortest, longest)
                    sent, written = desktop_frames(self.s.app_log())
                    # The client moves all the time, so the desktop keeps sending frames after
                    # the first (how many depends on the machine's load).
                    self.assertGreater(sent, 1, (sent, written))
                    audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
                    self.assertEqual(len(audio), 1 if sound else 0)
                    if sound:
                        # The sound covers the recording but for the moment FFmpeg spends
                        # opening its sound inputs after the picture (as with x11grab).
                        self.assertGreater(float(audio[0]["duration"]), shortest - 1.0, info)

    def test_a_still_screen_still_gives_a_full_length_video(self):
        # The flower draws once, a moment after the start asked for the cast (so the desktop
        # has a change to send), and then nothing moves.
        fresh_backend()
        with client("weston-flower", delay=0.5):
            path, shortest, longest = self.record(4.0)
        info = probe(path)
        self.assert_length(float(info["format"]["duration"]), shortest, longest)
        # A handful of frames from the desktop made the whole length.
        sent, written = desktop_frames(self.s.app_log())
        self.assertLess(sent, 10, (sent, written))

    def test_the_chooser_is_asked_once_and_a_stale_grant_asks_again(self):
        token = os.path.join(self.s.home, "com.ekranolog.app", "screencast_monitor.token")
        cases = [
            # (token file before the recording, chooser asked, token afterwards same as before)
            (None, True, False),
            ("kept", False, True),
            ("not-a-grant-of-this-desktop", True, False),
        ]
        with client("weston-presentation-shm"):
            for before, asked, same in cases:
                with self.subTest(token=before):
                    if before not in (None, "kept"):
                        with open(token, "w", encoding="utf-8") as f:
                            f.write(before + "\n")
                    old = read(token)
                    calls = chooser_calls()
                    path, _, _ = self.record(1.0)
                    self.assertGreater(float(probe(path)["format"]["duration"]), 0.5)
                    self.assertEqual(chooser_calls() - calls, 1 if asked else 0)
                    new = read(token)
                    self.assertRegex(new, r"^[0-9a-f-]{36}\n$")
                    self.assertEqual(new == old, same)

    def test_every_monitor_to_its_own_file_is_its_own_grant(self):
        ok, monitors = self.s.invoke("list_monitors")
        self.assertTrue(ok)
        # scripts/test runs this suite with two outputs side by side.
        self.assertEqual([(m["label"], m["x"], m["width"], m["height"]) for m in monitors],
                         [(f"HEADLESS-{n + 1}", n * SCREEN[0], *SCREEN) for n in range(2)])
        fresh_backend()
        with client("weston-presentation-shm", output="HEADLESS-2"), \
                client("weston-presentation-shm"), chooser_answer("HEADLESS-1 HEADLESS-2"):
            calls = chooser_calls()
            ok, started = self.s.invoke("start_recording", {"config": config(
                self.out, perScreen=True)})
            self.assertTrue(ok, started)
            time.sleep(3.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
        self.assertEqual(chooser_calls() - calls, 2)
        self.assertEqual([p[-9:] for p in stopped["paths"]], ["_mon1.mp4", "_mon2.mp4"])
        for path in stopped["paths"]:
            info = probe(path)
            self.assertEqual((video_stream(info)["width"], video_stream(info)["height"]), SCREEN)
            # Two encoders at once on a busy two-core machine may fall behind the clock
            # for a moment at the end; the file still covers the recording.
            self.assertGreater(float(info["format"]["duration"]), 2.0)
        tokens = [read(os.path.join(self.s.home, "com.ekranolog.app", f"screencast_monitor{n}.token"))
                  for n in (1, 2)]
        self.assertTrue(all(tokens), tokens)
        self.assertNotEqual(tokens[0], tokens[1])

    def test_a_resume_records_on_without_asking_again(self):
        """The desktop's chooser is asked at the start only (once per file): the cast it
        granted stays for the whole recording, also where the desktop keeps no grant to
        restore (the kept ones are gone during each pause). Each joined file holds its
        recorded time."""
        kept = os.path.join(self.s.home, "com.ekranolog.app")
        cases = [
            # (one file per monitor, FFmpeg's logs, the chooser's answers)
            (False, ["ffmpeg.log"], ""),
            (True, ["ffmpeg_0.log", "ffmpeg_1.log"], "HEADLESS-1 HEADLESS-2"),
        ]
        for per_screen, logs, answers in cases:
            with self.subTest(per_screen=per_screen):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                fresh_backend()
                log_from = len(self.s.app_log())
                with client("weston-presentation-shm", output="HEADLESS-2"), \
                        client("weston-presentation-shm"), chooser_answer(answers):
                    calls = chooser_calls()
                    ok, started = self.s.invoke("start_recording", {"config": config(
                        self.out, perScreen=per_screen)})
                    self.assertTrue(ok, started)
                    recorded = [0.0] * len(logs)
                    began = [first_frame_time(self.s, log) for log in logs]
                    for k in range(3):
                        time.sleep(2.0)
                        at = time.time()
                        ok, answer = self.s.invoke("stop_recording" if k == 2 else "toggle_pause")
                        recorded = [r + at - b for r, b in zip(recorded, began)]
                        self.assertTrue(ok, answer)
                        if k == 2:
                            stopped = answer
                            break
                        self.assertIs(answer["paused"], True, answer)
                        for name in glob.glob(os.path.join(kept, "screencast_*.token")):
                            os.remove(name)
                        time.sleep(1.0)
                        ok, answer = self.s.invoke("toggle_pause")
                        self.assertTrue(ok, answer)
                        self.assertIs(answer["paused"], False, answer)
                        began = [first_frame_time(self.s, log) for log in logs]
                self.assertEqual(chooser_calls() - calls, len(logs))
                self.assertEqual(stopped["paths"], started["paths"])
                self.assertEqual(sorted(os.listdir(self.out)),
                                 sorted(os.path.basename(p) for p in stopped["paths"]))
                for path, want in zip(stopped["paths"], recorded):
                    self.assert_length(float(probe(path)["format"]["duration"]), want - 0.3,
                                       want + 0.3)
                # One cast per file; the moving client's frames are dropped while paused (a
                # still output sends none).
                log = self.s.app_log()[log_from:]
                self.assertEqual(len(re.findall(r"obraz z portalu: \d+ klatek od pulpitu", log)),
                                 len(logs), log)
                self.assertGreater(max(map(int, re.findall(r"(\d+) odrzuconych w pauzie", log))),
                                   0, log)

    def test_hammered_toggles_then_a_stop_while_paused_leave_one_file(self):
        fresh_backend()
        with client("weston-presentation-shm"):
            calls = chooser_calls()
            ok, started = self.s.invoke("start_recording", {"config": config(self.out)})
            self.assertTrue(ok, started)
            time.sleep(1.0)
            # Ten a second, each sent without waiting for the one before: they queue.
            with concurrent.futures.ThreadPoolExecutor(max_workers=11) as pool:
                futures = []
                for _ in range(11):
                    futures.append(pool.submit(self.s.invoke, "toggle_pause"))
                    time.sleep(0.1)
                answers = [f.result() for f in futures]
            self.assertTrue(all(ok for ok, _ in answers), answers)
            self.assertEqual(sorted(a["paused"] for _, a in answers), [False] * 5 + [True] * 6)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
        self.assertEqual(chooser_calls() - calls, 1)
        self.assertEqual(os.listdir(self.out), [os.path.basename(stopped["path"])])
        self.assertGreater(float(probe(stopped["path"])["format"]["duration"]), 0.8)
        self.assertEqual(decode_errors(stopped["path"]), "")

    def test_a_cast_the_desktop_ends_during_a_pause_ends_the_recording(self):
        fresh_backend()
        with client("weston-presentation-shm"):
            last, _ = poll_events(self.s)
            ok, started = self.s.invoke("start_recording", {"config": config(self.out)})
            self.assertTrue(ok, started)
            time.sleep(2.0)
            ok, answer = self.s.invoke("toggle_pause")
            self.assertTrue(ok, answer)
            self.assertIs(answer["paused"], True, answer)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                waiting = pool.submit(poll_events, self.s, last)
                os.kill(int(read(os.path.join(WL_DIR, "xdpw.pid"))), signal.SIGKILL)
                _, events = waiting.result(timeout=60)
        [event] = events
        self.assertEqual(event["type"], "recording-ended")
        self.assertTrue(event["message"].startswith(
            "Nagrywanie przerwane: Udostępnianie ekranu zakończone ("), event["message"])
        self.assertTrue(event["message"].endswith("Zapisano: " + started["path"]), event["message"])
        self.assertEqual(self.s.invoke("toggle_pause"), (False, "Nie trwa nagrywanie"))
        self.assertEqual(os.listdir(self.out), [os.path.basename(started["path"])])
        self.assertGreater(float(probe(started["path"])["format"]["duration"]), 1.5)

    def test_the_preview_takes_a_frame_through_the_same_grant(self):
        token = os.path.join(self.s.home, "com.ekranolog.app", "screencast_monitor.token")
        private = os.path.join(os.environ["XDG_RUNTIME_DIR"], "ekranolog")
        cases = [
            # (chooser's answer, command's answer, chooser asked)
            ("refuse", (False, "Preview failed: odrzucone przez użytkownika"), 1),
            ("", (True, "bmp,320,%d" % (320 * SCREEN[1] // SCREEN[0] // 2 * 2)), 1),
            # The grant the first preview kept.
            ("", (True, "bmp,320,%d" % (320 * SCREEN[1] // SCREEN[0] // 2 * 2)), 0),
        ]
        with client("weston-presentation-shm"):
            for answer, expected, asked in cases:
                with self.subTest(answer=answer, asked=asked), chooser_answer(answer):
                    calls = chooser_calls()
                    ok, url = self.s.invoke("capture_preview", {"monitor": "all"})
                    self.assertEqual((ok, bmp_of(url) if ok else url), expected)
                    self.assertEqual(chooser_calls() - calls, asked)
                    # Neither the raw frame nor the picture is left behind.
                    self.assertEqual([f for f in os.listdir(private)
                                      if f.startswith("ekranolog_preview")], [])
            self.assertRegex(read(token), r"^[0-9a-f-]{36}\n$")
            # A recording after the preview is not asked again either.
            calls = chooser_calls()
            self.record(1.0)
            self.assertEqual(chooser_calls(), calls)

    def test_a_window_is_chosen_by_the_desktop_not_from_the_list(self):
        ok, windows = self.s.invoke("list_windows")
        self.assertTrue(ok)
        self.assertEqual(windows, [{"title": "", "handle": "portal", "label": (
            "Okno wskażesz w oknie wyboru pulpitu po rozpoczęciu nagrywania")}])
        # This desktop's portal casts whole outputs only.
        calls = chooser_calls()
        ok, text = self.s.invoke("start_recording", {"config": config(self.out, source="window")})
        self.assertEqual((ok, text), (False, "Nie można rozpocząć udostępniania ekranu: ten pulpit "
                                             "nie udostępnia nagrywania pojedynczego okna"))
        self.assertEqual(chooser_calls(), calls)

    def test_a_refused_cast_and_a_cast_ended_by_the_desktop_say_why(self):
        with chooser_answer("refuse"):
            ok, text = self.s.invoke("start_recording", {"config": config(self.out)})
        self.assertFalse(ok)
        self.assertEqual(text, "Nie można rozpocząć udostępniania ekranu: odrzucone przez użytkownika")
        self.assertEqual(os.listdir(self.out), [])

        with client("weston-presentation-shm"):
            last, _ = poll_events(self.s)
            ok, started = self.s.invoke("start_recording", {"config": config(
                self.out, audioMic=True, micDevice="Wirtualny_mikrofon")})
            self.assertTrue(ok, started)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                waiting = pool.submit(poll_events, self.s, last)
                time.sleep(2.0)
                # The portal's backend going away ends every cast it served.
                os.kill(int(read(os.path.join(WL_DIR, "xdpw.pid"))), signal.SIGKILL)
                _, events = waiting.result(timeout=60)
            # A page that was not listening hears it from its next stop.
            self.assertEqual(self.s.invoke("stop_recording"), (False, events[0]["message"]))
            # The backend comes back and grants the next cast (the client keeps the output
            # changing, so the new backend has a first frame to send).
            for _ in range(20):
                ok, again = self.s.invoke("start_recording", {"config": config(self.out)})
                if ok:
                    break
                time.sleep(0.5)
            self.assertTrue(ok, again)
            self.assertTrue(self.s.invoke("stop_recording")[0])
        [event] = events
        self.assertEqual(event["type"], "recording-ended")
        self.assertTrue(event["message"].startswith(
            "Nagrywanie przerwane: Udostępnianie ekranu zakończone ("), event["message"])
        self.assertTrue(event["message"].endswith("Zapisano: " + started["path"]), event["message"])
        info = probe(started["path"])
        self.assertGreater(float(info["format"]["duration"]), 1.5)
        self.assertEqual([s["codec_type"] for s in info["streams"]], ["video", "audio"])

    def region(self, x, y, w, h):
        return {"source": "region", "regionX": x, "regionY": y, "regionW": w, "regionH": h}

    def test_a_region_is_cut_from_its_monitors_stream(self):
        w, h = SCREEN
        # Off-centre across the pattern's middle, so each quadrant's share differs and a crop
        # from the wrong place or output shows other colours (or HEADLESS-1's grey).
        rx, ry, rw, rh = w + w // 2 - 140, h // 2 - 100, 400, 200
        token = os.path.join(self.s.home, "com.ekranolog.app", "screencast_monitor2.token")
        with quadrants():
            with chooser_answer("HEADLESS-1"):
                calls = chooser_calls()
                ok, text = self.s.invoke("start_recording", {"config": config(
                    self.out, **self.region(rx, ry, rw, rh))})
            # The desktop shared the other output: nothing is recorded, and that grant is not
            # kept for the next try.
            self.assertEqual((ok, text), (False, (
                "Pulpit udostępnił ekran HEADLESS-1, a zaznaczony obszar leży na ekranie "
                "HEADLESS-2: rozpocznij nagrywanie ponownie i wybierz w oknie pulpitu ekran "
                "HEADLESS-2")))
            self.assertEqual(chooser_calls() - calls, 1)
            self.assertIsNone(read(token))
            self.assertEqual(os.listdir(self.out), [])

        with quadrants(), chooser_answer("HEADLESS-2"):
            path, shortest, longest = self.record(1.5, **self.region(rx, ry, rw, rh))
        self.assertRegex(read(token), r"^[0-9a-f-]{36}\n$")
        # The preview of the region: its own size, through the grant its recording kept.
        with quadrants():
            calls = chooser_calls()
            ok, url = self.s.invoke("capture_preview", {"monitor": f"region:{rx},{ry},{rw},{rh}"})
            self.assertEqual((ok, bmp_of(url) if ok else url), (True, "bmp,320,160"))
            self.assertEqual(chooser_calls(), calls)
        with tempfile.NamedTemporaryFile(suffix=".bmp") as f:
            f.write(base64.b64decode(url.split(",", 1)[1]))
            f.flush()
            pw, _, shown = frame_rgb(f.name, at=0)
        # Well inside each quadrant's share (the region's 140 × 100 top-left at 4/5 scale).
        for (px, py), want in zip([(20, 20), (300, 20), (20, 150), (300, 150)], QUADRANT_RGB):
            with self.subTest(preview=(px, py)):
                got = tuple(shown[(py * pw + px) * 3:(py * pw + px) * 3 + 3])
                self.assertTrue(all(abs(a - b) <= 40 for a, b in zip(got, want)), (got, want))
        self.assert_length(float(probe(path)["format"]["duration"]), shortest, longest)
        assert_holds_the_pattern(self, path, (rx, ry, rw, rh))

    def test_a_recorded_region_is_outlined_outside_what_it_records(self):
        w, h = SCREEN
        # Inside the top-left quadrant, so every edge of the file has to show its one colour.
        rx, ry, rw, rh = w + 100, 80, 320, 200
        outline = (51, 140, 255)
        near = lambda got, want: all(abs(a - b) <= 40 for a, b in zip(got, want))
        # Just outside each side (the outline), and just inside (the region, clear).
        outside = [(rx - 2, ry + 50), (rx + rw + 1, ry + 50), (rx + 50, ry - 2),
                   (rx + 50, ry + rh + 1)]
        inside = [(rx, ry + 50), (rx + rw - 1, ry + 50), (rx + 50, ry), (rx + 50, ry + rh - 1)]
        with quadrants(), chooser_answer("HEADLESS-2"):
            ok, started = self.s.invoke("start_recording", {"config": config(
                self.out, **self.region(rx, ry, rw, rh))})
            self.assertTrue(ok, started)
            def wait_for_outline(shown):
                deadline = time.monotonic() + 5
                while not all(near(screen_rgb(x, y), outline) == shown for x, y in outside):
                    self.assertLess(time.monotonic(), deadline,
                                    (shown, [screen_rgb(x, y) for x, y in outside]))
                    time.sleep(0.2)
            wait_for_outline(True)
            for x, y in inside:
                self.assertTrue(near(screen_rgb(x, y), QUADRANT_RGB[0]), (x, y))
            # Shown while the region records, not while it is paused.
            for paused in (True, False):
                ok, answer = self.s.invoke("toggle_pause")
                self.assertEqual((ok, answer["paused"]), (True, paused), answer)
                wait_for_outline(not paused)
            time.sleep(1.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
            # Gone with the recording.
            self.assertEqual(children(self.s.proc.pid, "ekranolog-regio"), [])
            time.sleep(0.3)
            self.assertFalse(any(near(screen_rgb(x, y), outline) for x, y in outside))
        fw, fh, data = frame_rgb(stopped["path"])
        self.assertEqual((fw, fh), (rw, rh))
        # Every pixel of the file's outermost rows and columns is the quadrant's colour.
        edge = [(x, 0) for x in range(fw)] + [(x, fh - 1) for x in range(fw)] + \
               [(0, y) for y in range(fh)] + [(fw - 1, y) for y in range(fh)]
        wrong = [(x, y) for x, y in edge
                 if not near(data[(y * fw + x) * 3:(y * fw + x) * 3 + 3], QUADRANT_RGB[0])]
        self.assertEqual(wrong, [])

    def test_a_resumed_region_is_cut_from_the_same_monitor_without_asking(self):
        w, h = SCREEN
        fresh_backend()
        # A moving client on the region's output: xdpw gives a new cast of an output that has
        # not changed since the last one closed no first frame.
        with client("weston-presentation-shm", output="HEADLESS-2"), chooser_answer("HEADLESS-2"):
            calls = chooser_calls()
            ok, started = self.s.invoke("start_recording", {"config": config(
                self.out, **self.region(w + 100, 60, 320, 240))})
            self.assertTrue(ok, started)
            time.sleep(1.5)
            for paused in (True, False):
                ok, answer = self.s.invoke("toggle_pause")
                self.assertEqual((ok, answer["paused"]), (True, paused), answer)
                time.sleep(1.0)
            time.sleep(1.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
        self.assertEqual(chooser_calls() - calls, 1)
        [video] = [s for s in probe(stopped["path"])["streams"] if s["codec_type"] == "video"]
        self.assertEqual((video["width"], video["height"]), (320, 240))
        self.assertGreater(float(probe(stopped["path"])["format"]["duration"]), 1.5)

    def test_a_turned_or_mirrored_monitor_records_as_it_is_shown(self):
        for transform in ("90", "180", "flipped"):
            with self.subTest(transform=transform), turned(transform, 1):
                ok, monitors = self.s.invoke("list_monitors")
                self.assertTrue(ok, monitors)
                second = monitors[1]
                with quadrants(), chooser_answer("HEADLESS-2"):
                    path, _, _ = self.record(1.5)
                assert_holds_the_pattern(self, path, (second["x"], second["y"],
                                                      second["width"], second["height"]), second)
                os.remove(path)

    def test_a_desktop_that_does_not_say_which_monitor_it_shared(self):
        """Only the frame's own shape can then tell the monitor: a region is cut from a stream
        only when the frame fits one monitor alone, and never at another monitor's place."""
        w, h = SCREEN
        unknown = ("Nie można nagrać obszaru: pulpit nie mówi, który ekran udostępnił, więc nie "
                   "wiadomo, skąd wyciąć obszar")
        cases = [
            # (HEADLESS-2 turned, the region, the chooser's answer, the start's refusal or None)
            # Twins: the stream of HEADLESS-2 must not be cut where HEADLESS-1's region lies.
            ("normal", (100, 100, 400, 200), "HEADLESS-2", unknown),
            ("normal", (w + 100, 100, 400, 200), "HEADLESS-2", unknown),
            # Turned, HEADLESS-2 stands upright 720 × 1280: the only monitor of that shape.
            ("90", None, "HEADLESS-2", None),
            ("90", (w + 100, 100, 400, 200), "HEADLESS-1", (
                "Pulpit udostępnił ekran HEADLESS-1, a zaznaczony obszar leży na ekranie "
                "HEADLESS-2: rozpocznij nagrywanie ponownie i wybierz w oknie pulpitu ekran "
                "HEADLESS-2")),
        ]
        for turn, region, choice, refusal in cases:
            with self.subTest(turn=turn, region=region, choice=choice), turned(turn, 1), \
                    unnamed():
                ok, monitors = self.s.invoke("list_monitors")
                self.assertTrue(ok, monitors)
                second = monitors[1]
                if region is None:
                    _, region = across_the_middle(second, monitors)
                with quadrants(), chooser_answer(choice):
                    calls = chooser_calls()
                    ok, started = self.s.invoke("start_recording", {"config": config(
                        self.out, **self.region(*region))})
                    if refusal is None:
                        self.assertTrue(ok, started)
                        time.sleep(1.5)
                        ok, stopped = self.s.invoke("stop_recording")
                        self.assertTrue(ok, stopped)
                    self.assertEqual(chooser_calls() - calls, 1)
                if refusal is not None:
                    self.assertEqual((ok, started), (False, refusal))
                    self.assertEqual(os.listdir(self.out), [])
                    continue
                assert_holds_the_pattern(self, stopped["path"], region, second)
                os.remove(stopped["path"])
                # No grant was kept: nothing would name the monitor at the next start either.
                self.assertEqual(glob.glob(os.path.join(
                    self.s.home, "com.ekranolog.app", "screencast_*.token")), [])

    def test_a_region_across_both_monitors_is_refused_before_the_desktop_asks(self):
        w, h = SCREEN
        calls = chooser_calls()
        ok, text = self.s.invoke("start_recording", {"config": config(
            self.out, **self.region(w - 100, 100, 200, 200))})
        self.assertEqual((ok, text), (False, (
            "Na pulpicie Wayland nagrywany obszar musi leżeć na jednym ekranie: pulpit "
            "udostępnia obraz jednego ekranu naraz")))
        self.assertEqual(chooser_calls(), calls)
        self.assertEqual(os.listdir(self.out), [])


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and WL_DIR, "needs scripts/with-wayland")
class WaylandSelectionTest(unittest.TestCase):
    """Drawing the region with slurp, moved by a pointer of the test's own (sway without
    input devices takes one through wlr-virtual-pointer)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ekr-wl-pointer-")
        cls.pointer = os.path.join(cls.tmp, "virtual_pointer")
        subprocess.run(["cc", "-O2", "-o", cls.pointer,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "virtual_pointer.c"), "-lwayland-client"], check=True)
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        shutil.rmtree(cls.tmp, True)

    def select(self, *steps, extent=None):
        """Calls select_region, plays the pointer's steps once slurp shows, returns its answer.
        `extent`: the layout's size in logical units, two outputs of SCREEN by default."""
        answer = {}
        call = threading.Thread(target=lambda: answer.update(r=self.s.invoke("select_region")))
        call.start()
        deadline = time.monotonic() + 30
        while not children(self.s.proc.pid, "slurp"):
            self.assertLess(time.monotonic(), deadline, "slurp never started")
            time.sleep(0.05)
        time.sleep(0.5)  # its surfaces mapped on both outputs
        w, h = SCREEN
        ew, eh = extent or (2 * w, h)
        subprocess.run([self.pointer, str(ew), str(eh), *map(str, steps)], check=True)
        call.join(30)
        if call.is_alive():
            for pid in children(self.s.proc.pid, "slurp"):
                os.kill(pid, signal.SIGTERM)
            call.join(30)
            self.fail("select_region did not answer")
        self.assertEqual(children(self.s.proc.pid, "slurp"), [], "the selection tool is left")
        return answer["r"]

    def test_drawing_the_rectangle_with_the_pointer(self):
        def drag(x0, y0, x1, y1):
            return ["move", x0, y0, "wait", 100, "press", "left", "wait", 100,
                    "move", (x0 + x1) // 2, (y0 + y1) // 2, "wait", 100, "move", x1, y1,
                    "wait", 100, "release", "left", "wait", 100]
        w, _ = SCREEN
        cases = [
            # (what, steps, answer)
            ("a drag on the second monitor; slurp counts both ends, the sides come out even",
             drag(w + 120, 100, w + 620, 500),
             (True, {"x": w + 120, "y": 100, "width": 500, "height": 400})),
            ("right to left, upwards", drag(w - 40, 600, 300, 200),
             (True, {"x": 300, "y": 200, "width": 940, "height": 400})),
            ("the right button cancels", ["move", 400, 300, "wait", 100, "press", "right",
                                          "wait", 100, "release", "right", "wait", 100],
             (True, None)),
            ("across both monitors: one stream cannot hold it", drag(w - 200, 100, w + 200, 400),
             (False, "Na pulpicie Wayland nagrywany obszar musi leżeć na jednym ekranie: pulpit "
                     "udostępnia obraz jednego ekranu naraz")),
        ]
        for what, steps, want in cases:
            with self.subTest(what):
                self.assertEqual(self.select(*steps), want)

    def test_on_a_turned_or_scaled_output_the_recording_holds_what_was_drawn(self):
        """slurp answers in logical units of the turned, scaled layout; the recording is cut
        from the monitor's stream in its pixels, which the desktop sends turned."""
        out = tempfile.mkdtemp(prefix="ekr-wl-")
        self.addCleanup(shutil.rmtree, out, True)
        for transform, scale in TURNS:
            with self.subTest(transform=transform, scale=scale), turned(transform, scale):
                ok, monitors = self.s.invoke("list_monitors")
                self.assertTrue(ok, monitors)
                second = monitors[1]
                (x0, y0, x1, y1), want = across_the_middle(second, monitors)
                ok, got = self.select(*drag(x0, y0, x1, y1), extent=layout_extent(monitors))
                self.assertTrue(ok, got)
                region = (got["x"], got["y"], got["width"], got["height"])
                # slurp's own rounding and the even sides: within a unit of the drag.
                for a, b in zip(region, want):
                    self.assertLessEqual(abs(a - b), 2 * scale + 1, (region, want))
                with quadrants(), chooser_answer("HEADLESS-2"):
                    ok, started = self.s.invoke("start_recording", {"config": config(
                        out, source="region", regionX=region[0], regionY=region[1],
                        regionW=region[2], regionH=region[3])})
                    self.assertTrue(ok, started)
                    time.sleep(1.5)
                    ok, stopped = self.s.invoke("stop_recording")
                    self.assertTrue(ok, stopped)
                assert_holds_the_pattern(self, stopped["path"], region, second)


def path_without(*programs):
    """A PATH folder of links to every program on PATH but `programs`: a desktop where they
    are not installed. (folder, its remover)"""
    folder = tempfile.mkdtemp(prefix="ekr-wl-path-")
    for d in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            link = os.path.join(folder, name)
            if name not in programs and not os.path.lexists(link):
                os.symlink(os.path.join(d, name), link)
    return folder


def drag(x0, y0, x1, y1):
    """The virtual pointer's steps for a drag with the left button."""
    return ["move", x0, y0, "wait", 100, "press", "left", "wait", 100,
            "move", (x0 + x1) // 2, (y0 + y1) // 2, "wait", 100, "move", x1, y1,
            "wait", 100, "release", "left", "wait", 100]


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and WL_DIR, "needs scripts/with-wayland")
class WaylandStillFrameSelectionTest(unittest.TestCase):
    """Where slurp cannot draw over the screens (GNOME and KDE have no layer-shell; here: slurp
    not installed), the rectangle is drawn on a still frame of the monitor the desktop's
    dialog shared, full screen on that monitor, and the recording uses the same grant."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ekr-wl-pointer-")
        cls.pointer = os.path.join(cls.tmp, "virtual_pointer")
        subprocess.run(["cc", "-O2", "-o", cls.pointer,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "virtual_pointer.c"), "-lwayland-client"], check=True)
        cls.keyboard = os.path.join(cls.tmp, "virtual_keyboard")
        subprocess.run(["cc", "-O2", "-o", cls.keyboard,
                        os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                     "virtual_keyboard.c"), "-lwayland-client", "-lxkbcommon"],
                       check=True)
        cls.path = path_without("slurp")
        cls.s = Server(env={"PATH": cls.path})

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        shutil.rmtree(cls.tmp, True)
        shutil.rmtree(cls.path, True)

    def select(self, steps, keys=(), extent=None):
        """Calls select_region, plays the pointer's steps and, beside them, the keyboard's
        once the still frame shows (neither: the window must not show); returns the answer.
        `extent`: the layout's size in logical units, two outputs of SCREEN by default."""
        answer = {}
        call = threading.Thread(target=lambda: answer.update(r=self.s.invoke("select_region")))
        call.start()
        deadline = time.monotonic() + 30
        while (steps or keys) and not children(self.s.proc.pid, "ekranolog-regio"):
            self.assertLess(time.monotonic(), deadline, "the still frame never showed")
            time.sleep(0.05)
        if steps or keys:
            time.sleep(1.0)  # the window mapped full screen
            w, h = SCREEN
            ew, eh = extent or (2 * w, h)
            typing = subprocess.Popen([self.keyboard, *map(str, keys)]) if keys else None
            if steps:
                subprocess.run([self.pointer, str(ew), str(eh), *map(str, steps)], check=True)
            if typing:
                self.assertEqual(typing.wait(30), 0)
        call.join(30)
        if call.is_alive():
            for pid in children(self.s.proc.pid, "ekranolog-regio"):
                os.kill(pid, signal.SIGTERM)
            call.join(30)
            self.fail("select_region did not answer")
        self.assertEqual(children(self.s.proc.pid, "ekranolog-regio"), [],
                         "the selection window is left")
        self.assertEqual(children(self.s.proc.pid, "slurp"), [])
        return answer["r"]

    def test_drawn_on_the_shared_monitor_and_recorded_with_its_grant(self):
        w, h = SCREEN
        token = os.path.join(self.s.home, "com.ekranolog.app", "screencast_monitor2.token")
        cases = [
            # (what, chooser's answer, pointer's steps, keyboard's beside them, answer)
            ("the right button cancels", "HEADLESS-2",
             ["move", w + 300, 300, "wait", 100, "press", "right", "wait", 100, "release",
              "right", "wait", 100], [], (True, None)),
            ("Esc cancels", "HEADLESS-2", ["move", w + 300, 300, "wait", 100],
             ["wait", 300, "key", "escape"], (True, None)),
            # (the drag goes on after Enter: what it then covers is not taken)
            ("Enter accepts the rectangle while it is dragged", "HEADLESS-2",
             ["move", w + 200, 100, "wait", 100, "press", "left", "wait", 100, "move", w + 600,
              400, "wait", 1500, "move", w + 700, 500, "wait", 100, "release", "left"],
             ["wait", 800, "key", "enter"],
             (True, {"x": w + 200, "y": 100, "width": 400, "height": 300})),
            ("the desktop's dialog refused", "refuse", [], [],
             (False, "Nie można pokazać zaznaczania obszaru: odrzucone przez użytkownika")),
            # Across the pattern's middle on the second monitor, off-centre, so a shifted or
            # scaled rectangle shows other shares of the quadrants.
            ("a drag on the second monitor, right to left", "HEADLESS-2",
             drag(w + w // 2 + 260, h // 2 + 100, w + w // 2 - 140, h // 2 - 100), [],
             (True, {"x": w + w // 2 - 140, "y": h // 2 - 100, "width": 400, "height": 200})),
        ]
        for what, choice, steps, keys, want in cases:
            with self.subTest(what), quadrants(), chooser_answer(choice):
                calls = chooser_calls()
                self.assertEqual(self.select(steps, keys), want)
                self.assertEqual(chooser_calls() - calls, 1)
        # The drawing's grant is the region's: its recording does not ask again.
        self.assertRegex(read(token) or "", r"^[0-9a-f-]{36}\n$")
        region = want[1]
        out = tempfile.mkdtemp(prefix="ekr-wl-")
        self.addCleanup(shutil.rmtree, out, True)
        with quadrants():
            calls = chooser_calls()
            ok, started = self.s.invoke("start_recording", {"config": config(
                out, source="region", regionX=region["x"], regionY=region["y"],
                regionW=region["width"], regionH=region["height"])})
            self.assertTrue(ok, started)
            time.sleep(1.5)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
            self.assertEqual(chooser_calls(), calls)
        assert_holds_the_pattern(self, stopped["path"], (region["x"], region["y"],
                                                         region["width"], region["height"]))

    def test_on_a_turned_or_scaled_output_the_recording_holds_what_was_drawn(self):
        """The still frame comes upright in the monitor's pixels, whatever the output's turn
        and scale; what is drawn on it in logical units is recorded from the same place. A
        desktop that does not say which monitor it shared is drawn on only where the frame's
        shape tells the monitor."""
        out = tempfile.mkdtemp(prefix="ekr-wl-")
        self.addCleanup(shutil.rmtree, out, True)
        unknown = ("Nie można zaznaczyć obszaru: pulpit nie mówi, który ekran udostępnił, więc "
                   "nie wiadomo, gdzie leży to, co zaznaczono")
        cases = [
            # (transform, scale, the desktop names the monitor, the drawing's refusal or None)
            *[(transform, scale, True, None) for transform, scale in TURNS],
            # Turned, only HEADLESS-2 has the frame's shape; twins cannot be told apart.
            ("270", 1, False, None),
            ("normal", 1, False, unknown),
        ]
        for transform, scale, named, refusal in cases:
            with self.subTest(transform=transform, scale=scale, named=named), \
                    turned(transform, scale), unnamed() if not named else contextlib.nullcontext():
                if not named:
                    # (the grant a named case kept would name it)
                    for name in glob.glob(os.path.join(self.s.home, "com.ekranolog.app",
                                                       "screencast_*.token")):
                        os.remove(name)
                ok, monitors = self.s.invoke("list_monitors")
                self.assertTrue(ok, monitors)
                second = monitors[1]
                (x0, y0, x1, y1), want = across_the_middle(second, monitors)
                with quadrants(), chooser_answer("HEADLESS-2"):
                    ok, got = self.select(drag(x1, y1, x0, y0) if refusal is None else [],
                                          extent=layout_extent(monitors))
                if refusal is not None:
                    self.assertEqual((ok, got), (False, refusal))
                    continue
                self.assertTrue(ok, got)
                region = (got["x"], got["y"], got["width"], got["height"])
                # The window's rounding and the even sides: within a unit of the drag.
                for a, b in zip(region, want):
                    self.assertLessEqual(abs(a - b), 2 * scale + 1, (region, want))
                with quadrants(), chooser_answer("HEADLESS-2"):
                    calls = chooser_calls()
                    ok, started = self.s.invoke("start_recording", {"config": config(
                        out, source="region", regionX=region[0], regionY=region[1],
                        regionW=region[2], regionH=region[3])})
                    self.assertTrue(ok, started)
                    time.sleep(1.5)
                    ok, stopped = self.s.invoke("stop_recording")
                    self.assertTrue(ok, stopped)
                    # Without a kept grant, the start asks again.
                    self.assertEqual(chooser_calls() - calls, 0 if named else 1)
                assert_holds_the_pattern(self, stopped["path"], region, second)


if __name__ == "__main__":
    unittest.main()
