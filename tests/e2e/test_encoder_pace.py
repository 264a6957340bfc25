"""Encoders against live capture, with the real FFmpeg and a moving picture over the whole
screen: the codecs the page offers keep their frames and their whole sound at 720p30, and an
encoder that cannot keep up is told while it records (a pushed warning) and at the stop."""
import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from ekr import Server, config
from test_failures import poll_events

BEHIND = ("Koder nie nadąża: nagranie traci klatki. Wybierz niższą rozdzielczość, liczbę "
          "klatek lub jakość.")


def root_size():
    out = subprocess.run(["xdpyinfo"], check=True, capture_output=True, text=True).stdout
    return out.split("dimensions:")[1].split()[0]


@contextlib.contextmanager
def moving_picture(cores, grain=False):
    """A moving test pattern in a borderless window over the whole screen, played on the
    given cores; with grain it changes all over, every frame (as a camera's video or a game
    does), the hardest picture to encode."""
    w, h = root_size().split("x")
    grainy = ",noise=alls=12:allf=t" if grain else ""
    player = subprocess.Popen(
        ["ffplay", "-v", "quiet", "-noborder", "-left", "0", "-top", "0", "-x", w, "-y", h,
         "-an", "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate=30{grainy}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=lambda: os.sched_setaffinity(0, cores))
    try:
        time.sleep(1.5)  # mapped and playing
        yield
    finally:
        player.kill()
        player.wait()


@contextlib.contextmanager
def tone():
    module = subprocess.run(["pactl", "load-module", "module-sine", "frequency=440"],
                            check=True, capture_output=True, text=True).stdout.strip()
    try:
        yield
    finally:
        subprocess.run(["pactl", "unload-module", module], check=True)


def stream_spans(path):
    """Per stream type: (packets, seconds from its first packet to the end of its last)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "packet=stream_index,pts_time,duration_time:stream=index,codec_type",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
    spans = {}
    for p in info["packets"]:
        start = float(p["pts_time"])
        end = start + float(p.get("duration_time") or 0)
        n, first, last = spans.get(kinds[p["stream_index"]], (0, start, end))
        spans[kinds[p["stream_index"]]] = (n + 1, min(first, start), max(last, end))
    return {k: (n, last - first) for k, (n, first, last) in spans.items()}


class EncoderPaceTest(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-pace-")
        self.cores = sorted(os.sched_getaffinity(0))

    def tearDown(self):
        shutil.rmtree(self.out, ignore_errors=True)

    def test_codecs_keep_their_frames_and_sound_at_720p30(self):
        s = Server()
        try:
            with moving_picture(set(self.cores)), tone():
                for fmt, codec, quality in [("webm", "vp9", "medium"), ("mp4", "h265", "high"),
                                            ("mp4", "mpeg4", "high")]:
                    with self.subTest(codec=codec):
                        ok, started = s.invoke("start_recording", {"config": config(
                            self.out, format=fmt, codec=codec, quality=quality,
                            resolution="720p", fps=30, audioSystem=True)})
                        self.assertTrue(ok, started)
                        t0 = time.monotonic()
                        time.sleep(6)
                        length = time.monotonic() - t0
                        ok, stopped = s.invoke("stop_recording")
                        self.assertTrue(ok, stopped)
                        self.assertEqual(stopped["status"], "stopped")
                        self.assertNotIn("warning", stopped)
                        spans = stream_spans(stopped["path"])
                        frames, picture = spans["video"]
                        # The picture may run on while the stop lets the encoder catch up.
                        self.assertGreaterEqual(frames, 0.9 * 30 * max(picture, length),
                                                (frames, picture, length))
                        # Everything played up to the stop's call is in the file.
                        self.assertGreaterEqual(spans["audio"][1], length - 0.25,
                                                (spans, length))
        finally:
            s.close()

    def test_an_encoder_that_cannot_keep_up_is_told_while_recording_and_at_the_stop(self):
        # H.265 at its slowest level, 1080p at 60 frames a second, on one core of this machine
        # that a busy loop shares.
        recorder = {self.cores[0]}
        s = Server(preexec_fn=lambda: os.sched_setaffinity(0, recorder))
        hog = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                               preexec_fn=lambda: os.sched_setaffinity(0, recorder))
        try:
            with moving_picture(set(self.cores[1:]) or recorder, grain=True):
                last, _ = poll_events(s)
                ok, started = s.invoke("start_recording", {"config": config(
                    self.out, format="mkv", codec="h265", quality="high", resolution="native",
                    fps=60)})
                self.assertTrue(ok, started)
                t0 = time.monotonic()
                last, events = poll_events(s, last, until=10)
                told = time.monotonic() - t0
                self.assertEqual([(e["type"], e["message"]) for e in events],
                                 [("recording-warning", BEHIND)])
                self.assertLess(told, 10)
                # Told once: the recording goes on without another.
                _, more = poll_events(s, last, until=2)
                self.assertEqual(more, [])
                ok, stopped = s.invoke("stop_recording")
        finally:
            hog.kill()
            hog.wait()
            log = s.app_log()
            s.close()
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["status"], "stopped")
        self.assertRegex(stopped["warning"], r"^" + BEHIND + r" W pliku ekranolog_\S+\.mkv "
                         r"brakuje około \d+% klatek\.$")
        self.assertIn("watch_recording: koder nie nadąża dla ", log)
        self.assertIn("stop_recording: w ", log)


if __name__ == "__main__":
    unittest.main()
