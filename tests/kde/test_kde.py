"""Recording and drawing a region on KDE Plasma's own desktop: KWin 5.27 without a screen,
xdg-desktop-portal-kde's screen-sharing dialog answered with KWin's pointer as a user would
(run inside EKR_OUTPUTS=2 scripts/with-kwin, and again with EKR_SCALE=2: monitors twice as
dense as their logical size).

KWin's virtual outputs never hand a monitor's cast a frame (only its DRM and nested-Wayland
outputs report what they drew, and the latter needs a GPU's render node), so the recordings
here are of a window, which KWin casts from the window's own drawing."""
import concurrent.futures
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
sys.path.insert(0, os.path.join(here, "..", "wayland"))
from ekr import Server, children, config, probe, video_stream  # noqa: E402
from test_failures import poll_events  # noqa: E402
from test_wayland import QUADRANT_RGB, drag, frame_rgb, read  # noqa: E402

KWIN_DIR = os.environ.get("EKR_KWIN_DIR", "")
BIN = os.environ.get("EKR_KWIN_BIN", "")
SCREEN = tuple(map(int, os.environ.get("EKR_SCREEN", "1280x720").split("x")))
OUTPUTS = int(os.environ.get("EKR_OUTPUTS", "1"))
SCALE = int(os.environ.get("EKR_SCALE", "1"))

# Breeze's window background, which the dialog's frame is filled with.
DIALOG_RGB = (239, 240, 241)


def shot(x, y, w, h):
    """(width, height, rgb24 bytes) of what KWin shows in that area of the layout (logical
    pixels), in the monitors' own pixels."""
    ppm = subprocess.run([os.path.join(BIN, "kwin_shot"), str(x), str(y), str(w), str(h)],
                         check=True, capture_output=True).stdout
    magic, size, _, data = ppm.split(b"\n", 3)
    assert magic == b"P6", magic
    pw, ph = map(int, size.split())
    return pw, ph, data


def pointer(*steps):
    subprocess.run([os.path.join(BIN, "fake_input"), *map(str, steps)], check=True)


def click(x, y):
    pointer("move", x, y, "wait", 150, "press", "left", "wait", 60, "release", "left", "wait", 200)


def dialog_box():
    """(left, top, right, bottom) of the portal's dialog on the layout in logical pixels, None
    when none shows. The tests keep the screens dark under it, so its light frame is all that
    is that colour."""
    w, h, px = shot(0, 0, SCREEN[0] * OUTPUTS, SCREEN[1])
    xs, ys = [], []
    for y in range(0, h, 4):
        row = px[y * w * 3:(y + 1) * w * 3]
        for x in range(0, w, 4):
            if all(abs(a - b) <= 3 for a, b in zip(row[x * 3:x * 3 + 3], DIALOG_RGB)):
                xs.append(x)
                ys.append(y)
    # A few pixels of that colour elsewhere (a window's own picture) are no dialog.
    if len(xs) < 1000:
        return None
    return min(xs) // SCALE, min(ys) // SCALE, max(xs) // SCALE, max(ys) // SCALE


def wait_for_dialog(seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        box = dialog_box()
        if box:
            time.sleep(0.5)  # its thumbnails laid out
            return dialog_box()
        time.sleep(0.2)
    raise AssertionError("KDE's screen-sharing dialog never showed")


def answer_dialog(choice):
    """Answers the dialog as a user does: a click on the first item (a window, or with
    "monitor N" the Nth monitor after "Full Workspace" and "New Virtual Output"), then
    "Share"; "cancel" clicks "Cancel". Places are Breeze's layout of KDE 5.27's dialog."""
    left, top, right, bottom = wait_for_dialog()
    if choice == "cancel":
        click(right - 48, bottom - 22)
    else:
        if choice == "window":
            click(left + 136, top + 238)
        else:
            n = int(choice.split()[1])
            click(left + 136 + 250 * (n % 2), top + 408)
        click(right - 136, bottom - 22)
    deadline = time.monotonic() + 10
    while dialog_box():
        assert time.monotonic() < deadline, "the dialog did not close"
        time.sleep(0.2)


@contextlib.contextmanager
def pattern_window():
    """A 640 × 360 window (no frame) showing the four quadrants of QUADRANT_RGB, drawn anew 30
    times a second (ffplay through SDL's Wayland driver)."""
    colours = [f"color=c=0x{r:02x}{g:02x}{b:02x}:s=320x180:r=30[q{i}]"
               for i, (r, g, b) in enumerate(QUADRANT_RGB)]
    graph = ";".join(colours) + ";[q0][q1]hstack[t];[q2][q3]hstack[b];[t][b]vstack[out0]"
    p = subprocess.Popen(["ffplay", "-hide_banner", "-loglevel", "error", "-noborder",
                          "-window_title", "wzor", "-f", "lavfi", "-i", graph],
                         env=dict(os.environ, SDL_VIDEODRIVER="wayland"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        yield p
    finally:
        p.terminate()
        p.wait()


def dialogs_started():
    """How many screen-sharing dialogs KDE's backend has been asked to show so far."""
    return (read(os.path.join(KWIN_DIR, "portal-kde.log")) or "").count("Start called")


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and KWIN_DIR, "needs scripts/with-kwin")
class KdePortalTest(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.close)
        self.out = tempfile.mkdtemp(prefix="ekr-kde-")
        pointer("move", 5, 5)  # the dialog opens on the monitor the pointer is on

    def start(self, answer=None, **over):
        """start_recording with `over`, the dialog answered with `answer` (None: none must
        show); the start's answer."""
        result = {}
        call = threading.Thread(target=lambda: result.update(r=self.s.invoke(
            "start_recording", {"config": config(self.out, **over)})))
        call.start()
        if answer:
            answer_dialog(answer)
        call.join(60)
        self.assertFalse(call.is_alive(), "start_recording did not answer")
        return result["r"]

    def test_a_window_chosen_in_kdes_dialog_is_recorded_and_its_grant_kept(self):
        token = os.path.join(self.s.home, "com.ekranolog.app", "screencast_window.token")
        with pattern_window():
            ok, started = self.start("window", source="window")
            self.assertTrue(ok, started)
            time.sleep(2.0)
            ok, stopped = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
            self.assertRegex(read(token) or "", r"^[0-9a-f-]{36}\n$")
            # KDE keeps the grant ("Allow restoring on future sessions" is ticked): the next
            # recording of that window shows no dialog.
            asked = dialogs_started()
            ok, again = self.start(None, source="window")
            self.assertTrue(ok, again)
            self.assertIsNone(dialog_box())
            time.sleep(1.0)
            ok, stopped_again = self.s.invoke("stop_recording")
            self.assertTrue(ok, stopped_again)
            self.assertEqual(dialogs_started() - asked, 1)  # the Start call, without a dialog
        for path in (stopped["path"], stopped_again["path"]):
            with self.subTest(path=os.path.basename(path)):
                v = video_stream(probe(path))
                self.assertEqual((v["width"], v["height"]), (640, 360))
                self.assertGreater(float(probe(path)["format"]["duration"]), 0.7)
                fw, fh, data = frame_rgb(path, at=0.5)
                for (px, py), want in zip([(80, 45), (560, 45), (80, 315), (560, 315)],
                                          QUADRANT_RGB):
                    got = tuple(data[(py * fw + px) * 3:(py * fw + px) * 3 + 3])
                    self.assertTrue(all(abs(a - b) <= 40 for a, b in zip(got, want)),
                                    ((px, py), got, want))

    def test_closing_the_shared_window_ends_the_recording_with_its_file(self):
        with pattern_window() as window:
            last, _ = poll_events(self.s)
            ok, started = self.start("window", source="window")
            self.assertTrue(ok, started)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                waiting = pool.submit(poll_events, self.s, last)
                time.sleep(2.0)
                window.terminate()  # KWin ends the cast of a window that is gone
                _, events = waiting.result(timeout=60)
        [event] = events
        self.assertEqual(event["type"], "recording-ended")
        self.assertTrue(event["message"].startswith(
            "Nagrywanie przerwane: Udostępnianie ekranu zakończone ("), event["message"])
        self.assertTrue(event["message"].endswith("Zapisano: " + started["path"]), event["message"])
        self.assertEqual(self.s.invoke("stop_recording"), (False, event["message"]))
        self.assertGreater(float(probe(started["path"])["format"]["duration"]), 1.5)
        self.assertEqual(children(self.s.proc.pid, "ffmpeg"), [])

    def test_cancel_in_kdes_dialog_records_nothing(self):
        ok, text = self.start("cancel")
        self.assertEqual((ok, text), (False, "Nie można rozpocząć udostępniania ekranu: "
                                             "odrzucone przez użytkownika"))
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(children(self.s.proc.pid, "ffmpeg"), [])


@unittest.skipUnless(os.environ.get("WAYLAND_DISPLAY") and KWIN_DIR, "needs scripts/with-kwin")
class KdeRegionTest(unittest.TestCase):
    """KWin offers wlr-layer-shell to every client, so the region is drawn with slurp over
    both monitors, moved by KWin's own pointer."""

    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def test_the_monitors_are_kwins_outputs(self):
        ok, monitors = self.s.invoke("list_monitors")
        self.assertTrue(ok, monitors)
        w, h = SCREEN
        # Their sizes in pixels, each at its logical place times the largest scale, so that
        # scaled monitors side by side do not overlap in pixels.
        self.assertEqual([(m["label"], m["x"], m["y"], m["width"], m["height"], m["scale"])
                          for m in monitors],
                         [(f"Virtual-{i}", i * w * SCALE, 0, w * SCALE, h * SCALE, SCALE)
                          for i in range(OUTPUTS)])

    def select(self, steps, keys=()):
        answer = {}
        call = threading.Thread(target=lambda: answer.update(r=self.s.invoke("select_region")))
        call.start()
        deadline = time.monotonic() + 30
        while not children(self.s.proc.pid, "slurp"):
            self.assertLess(time.monotonic(), deadline, "slurp never started")
            time.sleep(0.05)
        time.sleep(0.7)  # its surfaces mapped on both outputs
        pointer(*steps, *keys)
        call.join(30)
        if call.is_alive():
            for pid in children(self.s.proc.pid, "slurp"):
                os.kill(pid, signal.SIGTERM)
            call.join(30)
            self.fail("select_region did not answer")
        self.assertEqual(children(self.s.proc.pid, "slurp"), [], "the selection tool is left")
        self.assertEqual(children(self.s.proc.pid, "ekranolog-regio"), [])
        return answer["r"]

    def test_drawing_the_rectangle_with_kwins_pointer(self):
        w, h = SCREEN
        # slurp answers in logical units, counting both ends of the drag; the answer is in
        # the monitor's pixels from its corner, sides made even.
        cases = [
            # (what, pointer's steps, keys after them, answer at scale 1, at scale 2)
            ("a drag on the second monitor, right to left",
             drag(w + w // 2 + 260, h // 2 + 100, w + w // 2 - 140, h // 2 - 100), (),
             {"x": w + w // 2 - 140, "y": h // 2 - 100, "width": 400, "height": 200},
             {"x": 2 * w + w - 280, "y": h - 200, "width": 802, "height": 402}),
            ("a drag on the first monitor", drag(120, 100, 620, 500), (),
             {"x": 120, "y": 100, "width": 500, "height": 400},
             {"x": 240, "y": 200, "width": 1002, "height": 802}),
            ("the right button cancels", ["move", 400, 300, "wait", 100, "press", "right",
                                          "wait", 100, "release", "right", "wait", 100], (),
             None, None),
            ("Esc cancels", ["move", w + 300, 300, "wait", 100], ("key", "escape", "wait", 100),
             None, None),
        ]
        for what, steps, keys, *want in cases:
            with self.subTest(what):
                self.assertEqual(self.select(steps, keys), (True, want[SCALE - 1]))
        # Across both monitors: one stream cannot hold it (at scale 2 the drag's pixels would
        # lie inside the first monitor's).
        with self.subTest("across both monitors"):
            self.assertEqual(self.select(drag(w - 200, 100, w + 200, 400)), (False, (
                "Na pulpicie Wayland nagrywany obszar musi leżeć na jednym ekranie: pulpit "
                "udostępnia obraz jednego ekranu naraz")))


if __name__ == "__main__":
    unittest.main()
