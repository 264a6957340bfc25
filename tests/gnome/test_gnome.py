"""Recordings and region drawing on a GNOME desktop through its real ScreenCast portal (run
inside EKR_MONITORS=2 scripts/with-gnome: headless mutter with two virtual monitors side by
side, xdg-desktop-portal-gnome whose share dialog is answered with a pointer whose events go
through mutter's input handling). The tests work on the second monitor, so that where a
monitor lies comes from what GNOME tells, not from a default."""
import base64
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
from ekr import Server, children, config, probe, video_stream  # noqa: E402
from test_wayland import QUADRANT_RGB, desktop_frames, drag, frame_rgb  # noqa: E402

GNOME_DIR = os.environ.get("EKR_GNOME_DIR", "")
INPUT = os.environ.get("EKR_GNOME_INPUT", "")
SCREEN = tuple(map(int, os.environ.get("EKR_SCREEN", "1920x1080").split("x")))
# mutter's names for its virtual monitors, left to right
MONITORS = [f"Meta-{n}" for n in range(int(os.environ.get("EKR_MONITORS", "1")))]
REST = len(MONITORS) - 1  # the monitor where the pointer rests (the second, for the tests)
SECOND_X = SCREEN[0]  # where the second monitor begins
REFUSED = "Nie można rozpocząć udostępniania ekranu: odrzucone przez użytkownika"


class Devices:
    """The pointer (tests/gnome/remote_input), one for the whole run as a user's is."""
    proc = None

    @classmethod
    def play(cls, *steps):
        if cls.proc is None:
            cls.proc = subprocess.Popen([INPUT, *MONITORS], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
            assert cls.proc.stdout.readline() == "ready\n", "no input devices"
            # Everything happens on the last monitor: mutter opens a window (the share
            # dialog among them) on the monitor that holds the pointer.
            cls.play("on", REST, "move", 100, 100)
        cls.proc.stdin.write(" ".join(map(str, steps)) + "\n")
        cls.proc.stdin.flush()
        assert cls.proc.stdout.readline() == "done\n", steps

    @classmethod
    def close(cls):
        if cls.proc:
            cls.proc.stdin.close()
            cls.proc.wait(10)
            cls.proc.stdout.close()
            cls.proc = None


def setUpModule():
    if INPUT:
        Devices.play("wait", 100)


def tearDownModule():
    Devices.close()


pointer = Devices.play


def click(x, y, monitor=REST):
    pointer("on", monitor, "move", x, y, "wait", 150, "press", "left", "wait", 60, "release",
            "left", "on", REST)


# GNOME 43's share dialog is centred on the monitor at a fixed size: its monitors' rows one
# under the other a little below the centre (in the desktop's order), Share and Cancel at
# the ends of its header bar. Positions within the monitor that shows it.
def dialog_points(row):
    cx, cy = SCREEN[0] // 2, SCREEN[1] // 2
    return {"row": (cx, cy + 26 + 55 * row), "share": (cx + 212, cy - 127),
            "cancel": (cx - 210, cy - 127)}


def quadrant_colour(x, y):
    """The pattern's colour at (x, y) of the second monitor."""
    w, h = SCREEN
    return QUADRANT_RGB[(2 if y >= h // 2 else 0) + (1 if x >= w // 2 else 0)]


def near(got, want):
    return all(abs(a - b) <= 40 for a, b in zip(got, want))


@contextlib.contextmanager
def quadrants():
    """The four quadrants full screen on the second monitor: an image in ffplay (SDL on
    Wayland, which makes its window full screen on the monitor at its position), a window of
    the desktop as any program's is. (The first shows mutter's plain background.)"""
    w, h = SCREEN
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "quadrants.png")
        colours = [f"color=c=0x{r:02x}{g:02x}{b:02x}:s={w // 2}x{h // 2}" for r, g, b in QUADRANT_RGB]
        subprocess.run(
            ["ffmpeg", "-v", "error", *sum((["-f", "lavfi", "-i", c] for c in colours), []),
             "-filter_complex", "[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack",
             "-frames:v", "1", "-y", png], check=True)
        p = subprocess.Popen(["ffplay", "-v", "error", "-fs", "-an", "-loop", "0",
                              "-left", str(SECOND_X), "-top", "0", png],
                             env=dict(os.environ, SDL_VIDEODRIVER="wayland"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            assert p.poll() is None, "ffplay did not stay up"
            yield
        finally:
            p.terminate()
            p.wait()


class Call:
    """A command running in a thread, since its answer waits for the desktop's dialog."""

    def __init__(self, server, command, args=None):
        self.answer = None
        self.thread = threading.Thread(
            target=lambda: setattr(self, "answer", server.invoke(command, args)))
        self.thread.start()

    def done(self):
        return not self.thread.is_alive()

    def wait(self, seconds):
        self.thread.join(seconds)
        return self.done()


def answer_dialog(call, button, row=1, shown=lambda: False, seconds=40, on=REST):
    """Answers the share dialog with the pointer as a user would: the monitor's row (0 the
    first monitor, 1 the second), then Share (or Cancel), again until the command answers or
    `shown()` says the dialog's consequence is on screen. A click where no dialog is yet
    lands on the pattern's window (or the background), which ignore it. `on`: the monitor
    that shows the dialog (the one that held the pointer when it opened)."""
    points = dialog_points(row)
    deadline = time.monotonic() + seconds
    time.sleep(1.0)
    while not call.done() and not shown():
        assert time.monotonic() < deadline, "the share dialog was never answered"
        if button == "share":
            click(*points["row"], monitor=on)
            time.sleep(0.3)
        click(*points[button], monitor=on)
        # Long enough for what follows a Share to show, so no click lands on it.
        for _ in range(40):
            if call.done() or shown():
                return
            time.sleep(0.1)


def set_scale(scale):
    """The second monitor's scale, through mutter's display settings (for this session only).
    Mutter ends its screen casts when the layout changes, the pointer's among them: it is
    made anew."""
    Devices.close()
    layout = (f"[(0, 0, 1.0, 0, true, [('{MONITORS[0]}', '{SCREEN[0]}x{SCREEN[1]}@60.000', "
              f"@a{{sv}} {{}})]), ({SECOND_X}, 0, {scale:.1f}, 0, false, [('{MONITORS[1]}', "
              f"'{SCREEN[0]}x{SCREEN[1]}@60.000', @a{{sv}} {{}})])]")
    dest = ["--session", "--dest", "org.gnome.Mutter.DisplayConfig", "--object-path",
            "/org/gnome/Mutter/DisplayConfig", "--method"]
    state = subprocess.run(["gdbus", "call", *dest,
                            "org.gnome.Mutter.DisplayConfig.GetCurrentState"],
                           check=True, capture_output=True, text=True).stdout
    serial = re.match(r"\(uint32 (\d+),", state).group(1)
    subprocess.run(["gdbus", "call", *dest, "org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig",
                    serial, "1", layout, "@a{sv} {}"], check=True, capture_output=True)
    state = subprocess.run(["gdbus", "call", *dest,
                            "org.gnome.Mutter.DisplayConfig.GetCurrentState"],
                           check=True, capture_output=True, text=True).stdout
    assert f"({SECOND_X}, 0, {scale:.1f}," in state, state
    time.sleep(1.0)


def pixel(data, width, x, y):
    return tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3])


def tokens(server):
    folder = os.path.join(server.home, "com.ekranolog.app")
    return sorted(f for f in os.listdir(folder) if f.endswith(".token")) \
        if os.path.isdir(folder) else []


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and GNOME_DIR and INPUT
                     and len(MONITORS) == 2, "needs EKR_MONITORS=2 scripts/with-gnome")
class GnomeRecordingTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.close)
        self.out = tempfile.mkdtemp(prefix="ekr-gnome-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def test_the_second_monitor_through_the_dialog_then_its_kept_grant(self):
        ok, monitors = self.s.invoke("list_monitors")
        self.assertTrue(ok)
        self.assertEqual([(m["label"], m["x"], m["y"], m["width"], m["height"]) for m in monitors],
                         [(MONITORS[0], 0, 0, *SCREEN), (MONITORS[1], SECOND_X, 0, *SCREEN)])
        cases = [
            # (what the user does in the dialog: None, it must not show; the answer's text)
            ("cancel", REFUSED),
            ("share", None),
            (None, None),  # the grant kept with "Remember this selection" asks nothing
            (None, None),  # and so does the token GNOME gave back for it
        ]
        with quadrants():
            for button, refused in cases:
                with self.subTest(button=button):
                    call = Call(self.s, "start_recording", {"config": config(
                        self.out, monitor="1")})
                    if button:
                        answer_dialog(call, button)
                    self.assertTrue(call.wait(20), "the start waits for a dialog")
                    ok, started = call.answer
                    if refused:
                        self.assertEqual((ok, started), (False, refused))
                        self.assertEqual(tokens(self.s), [])
                        continue
                    self.assertTrue(ok, started)
                    time.sleep(2.0)
                    ok, stopped = self.s.invoke("stop_recording")
                    self.assertTrue(ok, stopped)
                    self.assertEqual(len(tokens(self.s)), 1, tokens(self.s))
                    info = probe(stopped["path"])
                    v = video_stream(info)
                    self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", *SCREEN))
                    self.assertGreater(float(info["format"]["duration"]), 1.5)
                    fw, fh, data = frame_rgb(stopped["path"], at=1.0)
                    # Near each corner and each side of the middle: the pattern, unmoved.
                    for x, y in [(20, 20), (fw - 20, 20), (20, fh - 20), (fw - 20, fh - 20),
                                 (fw // 2 - 20, fh // 2 - 20), (fw // 2 + 20, fh // 2 + 20)]:
                        got = pixel(data, fw, x, y)
                        self.assertTrue(near(got, quadrant_colour(x, y)), (x, y, got))
                    sent, written = desktop_frames(self.s.app_log())
                    self.assertGreaterEqual(sent, 1, (sent, written))

    def test_the_preview_through_the_dialog_and_the_recording_after_it(self):
        prefix = "data:image/bmp;base64,"
        with quadrants():
            for asks in (True, False):
                with self.subTest(asks=asks):
                    call = Call(self.s, "capture_preview", {"monitor": "all"})
                    if asks:
                        answer_dialog(call, "share")
                    self.assertTrue(call.wait(20), "the preview waits for a dialog")
                    ok, url = call.answer
                    self.assertTrue(ok and url.startswith(prefix), url[:80])
                    with tempfile.NamedTemporaryFile(suffix=".bmp") as f:
                        f.write(base64.b64decode(url[len(prefix):], validate=True))
                        f.flush()
                        fw, fh, data = frame_rgb(f.name, at=0)
                    self.assertEqual((fw, fh), (320, 320 * SCREEN[1] // SCREEN[0] // 2 * 2))
                    # The second monitor's pattern, scaled down.
                    for x, y in [(10, 10), (fw - 10, 10), (10, fh - 10), (fw - 10, fh - 10)]:
                        got = pixel(data, fw, x, y)
                        self.assertTrue(near(got, quadrant_colour(x * SCREEN[0] // fw,
                                                                  y * SCREEN[1] // fh)),
                                        (x, y, got))
            # The preview's grant is that of a recording of the screen.
            call = Call(self.s, "start_recording", {"config": config(self.out)})
            self.assertTrue(call.wait(20), "the start waits for a dialog")
            self.assertTrue(call.answer[0], call.answer)
            time.sleep(1.0)
            self.assertTrue(self.s.invoke("stop_recording")[0])

    def region(self, x, y, w, h):
        return {"source": "region", "regionX": x, "regionY": y, "regionW": w, "regionH": h}

    def test_a_region_is_cut_from_the_monitor_gnome_says_it_shared(self):
        w, h = SCREEN
        # On the second monitor, across the pattern's middle.
        rx, ry, rw, rh = SECOND_X + w // 2 - 200, h // 2 - 100, 320, 240
        wrong = (f"Pulpit udostępnił ekran {MONITORS[0]}, a zaznaczony obszar leży na ekranie "
                 f"{MONITORS[1]}: rozpocznij nagrywanie ponownie i wybierz w oknie pulpitu ekran "
                 f"{MONITORS[1]}")
        cases = [
            # (the row the user picks in the dialog, the start's answer)
            (0, (False, wrong)),
            (1, (True, None)),
        ]
        with quadrants():
            for row, want in cases:
                with self.subTest(row=row):
                    call = Call(self.s, "start_recording", {"config": config(
                        self.out, **self.region(rx, ry, rw, rh))})
                    answer_dialog(call, "share", row=row)
                    self.assertTrue(call.wait(20))
                    ok, started = call.answer
                    self.assertEqual(ok, want[0], started)
                    if not ok:
                        self.assertEqual(started, want[1])
                        # Its grant is forgotten, so the next start asks again.
                        self.assertEqual(tokens(self.s), [])
            time.sleep(2.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
        fw, fh, data = frame_rgb(stopped["path"], at=1.0)
        self.assertEqual((fw, fh), (rw, rh))
        for px, py in [(4, 4), (fw - 5, 4), (4, fh - 5), (fw - 5, fh - 5)]:
            got = pixel(data, fw, px, py)
            self.assertTrue(near(got, quadrant_colour(rx - SECOND_X + px, ry + py)),
                            (px, py, got))


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and GNOME_DIR and INPUT
                     and len(MONITORS) == 2, "needs EKR_MONITORS=2 scripts/with-gnome")
class GnomeRegionTest(unittest.TestCase):
    """GNOME has no layer-shell: the rectangle is drawn on a still frame of the monitor the
    dialog shared, and the recording crops that monitor's stream with the same grant."""

    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.close)

    def drawing(self):
        return bool(children(self.s.proc.pid, "ekranolog-regio"))

    def select(self, button, steps, dialog_on=1):
        """select_region, its dialog (shown on monitor `dialog_on`) answered with `button`
        (the second monitor's row), then the pointer's steps on the second monitor's still
        frame; the command's answer."""
        pointer("on", dialog_on, "move", 100, 100, "on", 1)
        call = Call(self.s, "select_region")
        answer_dialog(call, button, shown=self.drawing, on=dialog_on)
        if steps:
            deadline = time.monotonic() + 20
            while not self.drawing():
                self.assertFalse(call.done(), call.answer)
                self.assertLess(time.monotonic(), deadline, "the still frame never showed")
                time.sleep(0.05)
            time.sleep(1.0)  # mapped full screen
            pointer(*steps)
        if not call.wait(30):
            for pid in children(self.s.proc.pid, "ekranolog-regio"):
                os.kill(pid, 15)
            call.wait(30)
            self.fail("select_region did not answer")
        self.assertFalse(self.drawing(), "the selection window is left")
        return call.answer

    def draw_and_record(self, cases, dialog_on=1, origin=SECOND_X):
        """Plays the cases (what, dialog's button, pointer's steps, answer) on the second
        monitor's pattern, then records the last answer's region through the drawing's grant
        and checks the file holds only that part of the pattern."""
        w, h = SCREEN
        with quadrants():
            for what, button, steps, want in cases:
                with self.subTest(what):
                    self.assertEqual(self.select(button, steps, dialog_on), want)
            region = want[1]
            self.assertEqual(len(tokens(self.s)), 1, tokens(self.s))
            out = tempfile.mkdtemp(prefix="ekr-gnome-")
            self.addCleanup(shutil.rmtree, out, True)
            call = Call(self.s, "start_recording", {"config": config(
                out, source="region", regionX=region["x"], regionY=region["y"],
                regionW=region["width"], regionH=region["height"])})
            # The drawing's grant is the region's: no dialog.
            self.assertTrue(call.wait(20), "the start waits for a dialog")
            ok, started = call.answer
            self.assertTrue(ok, started)
            time.sleep(2.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
        fw, fh, data = frame_rgb(stopped["path"], at=1.0)
        self.assertEqual((fw, fh), (region["width"], region["height"]))
        rx, ry = region["x"] - origin, region["y"]
        split_x, split_y = w // 2 - rx, h // 2 - ry
        for px, py in [(4, 4), (split_x - 6, split_y - 6), (split_x + 6, 4), (fw - 5, split_y - 6),
                       (4, fh - 5), (split_x - 6, split_y + 6), (fw - 5, fh - 5),
                       (split_x + 6, split_y + 6)]:
            with self.subTest(x=px, y=py):
                got = pixel(data, fw, px, py)
                self.assertTrue(near(got, quadrant_colour(rx + px, ry + py)), (px, py, got))

    # Off-centre across the middle, right to left, so a shifted or scaled rectangle shows
    # other shares of the quadrants. (The pointer's positions are the second monitor's.)
    def a_drag(self, origin=SECOND_X):
        w, h = SCREEN
        x0, y0, x1, y1 = w // 2 + 300, h // 2 + 110, w // 2 - 160, h // 2 - 90
        return ("a drag", "share", drag(x0, y0, x1, y1),
                (True, {"x": origin + x1, "y": y1, "width": x0 - x1, "height": y0 - y1}))

    def test_drawn_on_a_still_frame_and_recorded_with_its_grant(self):
        self.draw_and_record([
            # (what, dialog's button, pointer's steps on the frame, answer)
            ("the dialog refused", "cancel", [],
             (False, "Nie można pokazać zaznaczania obszaru: odrzucone przez użytkownika")),
            ("the right button cancels", "share",
             ["move", 600, 300, "wait", 100, "press", "right", "wait", 100, "release", "right"],
             (True, None)),
            self.a_drag(),
        ])

    def test_a_scaled_monitor(self):
        """The second monitor at scale 2, and with GNOME's fractional scaling at 1.5. It keeps
        its size in pixels; GNOME's usual layout counts pixels, so it starts where the first
        monitor ends, while the fractional one places monitors in logical units, which the
        program takes times the largest scale. The still frame, shown smaller in the window's
        units, still gives the rectangle in the monitor's pixels."""
        fractional = os.environ.get("EKR_GNOME_FRACTIONAL") == "1"
        for scale in (2, 1.5) if fractional else (2,):
            with self.subTest(scale=scale):
                set_scale(scale)
                try:
                    ok, monitors = self.s.invoke("list_monitors")
                    origin = round(SECOND_X * scale) if fractional else SECOND_X
                    self.assertEqual(
                        [(m["label"], m["x"], m["width"], m["scale"]) for m in monitors],
                        [(MONITORS[0], 0, SCREEN[0], 1.0),
                         (MONITORS[1], origin, SCREEN[0], scale if fractional else 1.0)])
                    # The dialog on the first monitor, at scale 1, where its buttons are known.
                    self.draw_and_record([self.a_drag(origin)], dialog_on=0, origin=origin)
                finally:
                    set_scale(1)
                    for name in tokens(self.s):
                        os.remove(os.path.join(self.s.home, "com.ekranolog.app", name))


if __name__ == "__main__":
    unittest.main()
