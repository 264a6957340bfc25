"""Region capture on the virtual desktop: drawing the rectangle with real pointer events, and
recordings of a known pattern that must hold exactly the region."""
import base64
import ctypes
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ekr import Server, children, config, probe, video_stream

WAIT = 30.0

# The pattern: four quadrants of the 1920x1080 root, so the two 960-pixel monitors each
# have two colours and a region's colours tell where it was taken from.
QUADRANTS = [  # (x, y, w, h, rgb)
    (0, 0, 960, 540, (220, 30, 30)),
    (960, 0, 960, 540, (30, 200, 40)),
    (0, 540, 960, 540, (40, 60, 220)),
    (960, 540, 960, 540, (230, 220, 30)),
]


def colour_at(x, y):
    for qx, qy, qw, qh, rgb in QUADRANTS:
        if qx <= x < qx + qw and qy <= y < qy + qh:
            return rgb
    raise AssertionError((x, y))


class XSetWindowAttributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("cursor", ctypes.c_ulong)]


CW_BACK_PIXEL, CW_OVERRIDE_REDIRECT = 1 << 1, 1 << 9


class X:
    """A connection of the test's own: the pattern's windows, and asking whether another
    client holds the pointer or keyboard grab (as the selection does while it waits)."""

    def __init__(self):
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XRootWindow.restype = ctypes.c_ulong
        x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_int,
                                    ctypes.c_uint, ctypes.c_void_p, ctypes.c_ulong,
                                    ctypes.POINTER(XSetWindowAttributes)]
        x.XCreateWindow.restype = ctypes.c_ulong
        x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                                   ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                                   ctypes.c_ulong]
        x.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                    ctypes.c_int, ctypes.c_ulong]
        x.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x = x
        self.d = x.XOpenDisplay(None)
        assert self.d, "cannot connect to the X display"
        self.root = x.XRootWindow(self.d, x.XDefaultScreen(self.d))

    def paint_quadrants(self):
        for qx, qy, qw, qh, (r, g, b) in QUADRANTS:
            attrs = XSetWindowAttributes(background_pixel=r << 16 | g << 8 | b,
                                         override_redirect=1)
            w = self.x.XCreateWindow(self.d, self.root, qx, qy, qw, qh, 0, 0, 1, None,
                                     CW_BACK_PIXEL | CW_OVERRIDE_REDIRECT, ctypes.byref(attrs))
            self.x.XMapRaised(self.d, w)
        self.x.XSync(self.d, 0)

    def grabbed_by_another(self):
        """True while another client holds both grabs; takes none itself."""
        pointer = self.x.XGrabPointer(self.d, self.root, 0, 0, 1, 1, 0, 0, 0)
        if pointer == 0:
            self.x.XUngrabPointer(self.d, 0)
        keyboard = self.x.XGrabKeyboard(self.d, self.root, 0, 1, 1, 0)
        if keyboard == 0:
            self.x.XUngrabKeyboard(self.d, 0)
        self.x.XSync(self.d, 0)
        return pointer == 1 and keyboard == 1  # AlreadyGrabbed

    def close(self):
        self.x.XCloseDisplay(self.d)


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True, timeout=WAIT)


def frame_rgb(path, width, height, at=0.5):
    raw = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-ss", str(at), "-i", path, "-frames:v", "1",
         "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    assert len(raw) == width * height * 3, (len(raw), width, height)
    return raw


def screen_rgb(x, y, w, h):
    return subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{w}x{h}",
         "-i", f"{os.environ['DISPLAY']}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], check=True, capture_output=True, timeout=WAIT).stdout


class RegionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = X()
        cls.x.paint_quadrants()
        cls.s = Server()
        ok, cls.monitors = cls.s.invoke("list_monitors")
        assert ok and len(cls.monitors) == 2, cls.monitors

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.x.close()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-region-")

    def tearDown(self):
        shutil.rmtree(self.out, ignore_errors=True)

    def select(self, gesture):
        """Calls select_region, plays the gesture once the selection holds the pointer and
        keyboard, and returns its answer."""
        answer = {}
        call = threading.Thread(target=lambda: answer.update(r=self.s.invoke("select_region")))
        call.start()
        deadline = time.monotonic() + WAIT
        while not (children(self.s.proc.pid, "slop") and self.x.grabbed_by_another()):
            self.assertLess(time.monotonic(), deadline, "the selection never took the pointer")
            time.sleep(0.05)
        gesture()
        call.join(WAIT)
        if call.is_alive():
            for pid in children(self.s.proc.pid, "slop"):
                os.kill(pid, signal.SIGTERM)
            call.join(WAIT)
            self.fail("select_region did not answer")
        self.assertEqual(children(self.s.proc.pid, "slop"), [], "the selection tool is left")
        return answer["r"]

    def test_drawing_the_rectangle_with_the_pointer(self):
        def drag(x0, y0, x1, y1):
            # Paced as a hand moves: the selection looks at the pointer once a frame.
            return lambda: xdotool("mousemove", x0, y0, "sleep", 0.1, "mousedown", 1,
                                   "sleep", 0.1, "mousemove", (x0 + x1) // 2, (y0 + y1) // 2,
                                   "sleep", 0.1, "mousemove", x1, y1, "sleep", 0.1,
                                   "mouseup", 1)
        cases = [
            # (what, gesture, answer)
            ("a drag inside the first monitor; the sides come out even", drag(100, 200, 740, 680),
             (True, {"x": 100, "y": 200, "width": 640, "height": 480})),
            ("a drag across both monitors, right to left", drag(1300, 900, 700, 300),
             (True, {"x": 700, "y": 300, "width": 600, "height": 600})),
            ("Esc cancels", lambda: xdotool("keydown", "Escape", "sleep", 0.2, "keyup", "Escape"),
             (True, None)),
            ("a drag smaller than 32 pixels is refused", drag(10, 10, 30, 30),
             (False, "Zaznaczony obszar jest za mały (20 × 20 od (10, 10)): najmniej 32 × 32 "
                     "pikseli na ekranie")),
        ]
        for what, gesture, want in cases:
            with self.subTest(what):
                self.assertEqual(self.select(gesture), want)

    def record(self, x, y, w, h, while_recording=None, **over):
        ok, started = self.s.invoke("start_recording", {"config": config(
            self.out, source="region", regionX=x, regionY=y, regionW=w, regionH=h, **over)})
        self.assertTrue(ok, started)
        try:
            time.sleep(1.5)
            if while_recording:
                while_recording()
        finally:
            ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(len(stopped["paths"]), 1, "a region is one file")
        return stopped["paths"][0]

    def assert_pattern(self, path, x, y, w, h):
        """Every pixel a few pixels away from a colour edge has its quadrant's colour."""
        raw = frame_rgb(path, w, h)
        edges_x = [q[0] for q in QUADRANTS]
        edges_y = [q[1] for q in QUADRANTS]
        wrong = 0
        for j in range(0, h, 3):
            if any(abs(y + j - e) < 4 for e in edges_y if e > 0):
                continue
            for i in range(0, w, 3):
                if any(abs(x + i - e) < 4 for e in edges_x if e > 0):
                    continue
                want = colour_at(x + i, y + j)
                got = raw[(j * w + i) * 3:(j * w + i) * 3 + 3]
                if max(abs(a - b) for a, b in zip(got, want)) > 24:
                    wrong += 1
        self.assertEqual(wrong, 0, f"pixels not of the pattern at the region's place in {path}")

    def assert_outlined(self, x, y, w, h):
        """On the screen, the two pixels left of the region are the outline, not the pattern."""
        strip = screen_rgb(x - 2, y, 2, h)
        pattern = sum(1 for k in range(0, len(strip), 3)
                      if tuple(strip[k:k + 3]) == colour_at(x - 2 + (k // 3) % 2,
                                                            y + k // 6))
        self.assertLess(pattern, h // 10, "no outline around the region while it records")

    def test_recording_holds_only_the_region(self):
        cases = [
            # (what, rectangle sent, rectangle recorded, settings)
            ("inside the first monitor, red only", (100, 100, 640, 360), (100, 100, 640, 360), {}),
            ("across the two monitors and all four quadrants", (700, 300, 600, 500),
             (700, 300, 600, 500), {}),
            ("odd sides and past the desktop's edge", (1601, 841, 999, 999), (1601, 841, 318, 238),
             {"perScreen": True}),
        ]
        for what, sent, kept, over in cases:
            with self.subTest(what):
                path = self.record(*sent, while_recording=lambda: self.assert_outlined(*kept),
                                   **over)
                v = video_stream(probe(path))
                self.assertEqual((v["width"], v["height"]), kept[2:])
                self.assert_pattern(path, *kept)

    def test_resolution_preset_scales_the_region(self):
        path = self.record(100, 100, 640, 360, resolution="720p")
        v = video_stream(probe(path))
        self.assertEqual((v["width"], v["height"]), (1280, 720))

    def test_region_outside_the_desktop_is_refused(self):
        ok, why = self.s.invoke("start_recording", {"config": config(
            self.out, source="region", regionX=2000, regionY=0, regionW=300, regionH=200)})
        self.assertEqual((ok, why), (False, "Zaznaczony obszar leży poza wszystkimi ekranami"))

    def test_preview_of_a_region(self):
        ok, url = self.s.invoke("capture_preview", {"monitor": "region:700,300,600,500"})
        self.assertTrue(ok, url)
        self.assertTrue(url.startswith("data:image/bmp;base64,"))
        bmp = base64.b64decode(url.split(",", 1)[1])
        width, height = struct.unpack("<ii", bmp[18:26])
        self.assertEqual((width, abs(height)), (320, 266))


if __name__ == "__main__":
    unittest.main()
