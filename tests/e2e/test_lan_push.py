"""Push LAN with the real FFmpeg: a receiving FFmpeg on the loopback address decodes the
recording while its file is written. Nothing is sent beyond 127.0.0.1, except inside a network
namespace the test makes itself (where it cannot leave the namespace either)."""
import json
import os
import random
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from ekr import Painter, Server, config, probe, video_stream
from test_failures import poll_events


def free_udp_ports(count):
    """`count` consecutive UDP ports on 127.0.0.1 that nobody holds now."""
    for _ in range(200):
        first = random.randrange(20000, 60000)
        socks = []
        try:
            for p in range(first, first + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return first
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free UDP ports")


class Receiver:
    """An FFmpeg that watches udp://127.0.0.1:PORT as a user's player would, every decoded
    frame shrunk to one grey byte: the picture's mean brightness (a window manager may keep
    the painted window to one of two monitors, which halves it)."""

    def __init__(self, port):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-v", "error", "-i",
             f"udp://127.0.0.1:{port}?fifo_size=1000000&overrun_nonfatal=1",
             "-vf", "scale=1:1:flags=area,format=gray", "-f", "rawvideo", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.levels = []
        self.first_at = None
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            b = self.proc.stdout.read(1)
            if not b:
                return
            with self._lock:
                if self.first_at is None:
                    self.first_at = time.monotonic()
                self.levels.append(b[0])

    def wait_for(self, check, seconds=30.0):
        """Waits until check(levels) holds; returns whether it did."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self._lock:
                if check(list(self.levels)):
                    return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with self._lock:
            return check(list(self.levels))

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        err = self.proc.stderr.read().decode("utf-8", "replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return err


def plays_whole(test, path, min_seconds):
    """The file is finished: ffprobe reads its length and every frame decodes cleanly."""
    info = probe(path)
    test.assertGreater(float(info["format"]["duration"]), min_seconds)
    dec = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"],
                         capture_output=True, text=True)
    test.assertEqual((dec.returncode, dec.stderr), (0, ""))
    return info


class LanPushTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()
        cls.painter = Painter()

    @classmethod
    def tearDownClass(cls):
        cls.painter.close()
        cls.s.close()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-push-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def start(self, port, **over):
        cfg = dict(lanPush=True, lanTarget="127.0.0.1", lanPort=port)
        cfg.update(over)
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, **cfg)})
        self.assertTrue(ok, started)
        self.addCleanup(self.s.invoke, "stop_recording")  # answers "Nie trwa nagrywanie" if done
        return started

    def stop(self, started):
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["paths"], started["paths"])
        return stopped["paths"]

    def test_receiver_sees_the_screen_live_while_the_file_is_written(self):
        cases = [({}, "mp4", "h264"), ({"format": "mkv", "codec": "h265"}, "matroska", "hevc"),
                 ({"codec": "mpeg4", "resolution": "480p"}, "mp4", "mpeg4")]
        for over, container, codec in cases:
            with self.subTest(codec=codec):
                port = free_udp_ports(1)
                self.painter.paint(30)
                rx = Receiver(port)
                try:
                    started = self.start(port, **over)
                    self.assertTrue(rx.wait_for(lambda lv: sum(v < 60 for v in lv) >= 5),
                                    rx.levels)
                    # The stream follows the screen while the recording runs.
                    self.painter.paint(220)
                    self.assertTrue(rx.wait_for(lambda lv: lv and lv[-1] > 80), rx.levels[-20:])
                finally:
                    err = rx.close()
                [path] = self.stop(started)
                self.assertEqual(err, "")
                info = plays_whole(self, path, 1.0)
                self.assertIn(container, info["format"]["format_name"])
                self.assertEqual(video_stream(info)["codec_name"], codec)

    def test_late_receiver_gets_pictures(self):
        # MPEG-4 shows whether the headers come again: FFmpeg's MPEG-TS repeats only those of
        # H.264 and H.265 by itself.
        cases = [({"audioSystem": True}, ["h264", "aac"]), ({"codec": "mpeg4"}, ["mpeg4"])]
        for over, codecs in cases:
            with self.subTest(codecs=codecs):
                port = free_udp_ports(1)
                self.painter.paint(200)
                started = self.start(port, **over)
                time.sleep(3.0)  # the stream's first headers and key frame are long gone
                rx = Receiver(port)
                try:
                    self.assertTrue(rx.wait_for(lambda lv: len(lv) >= 15 and lv[-1] > 80),
                                    rx.levels)
                finally:
                    rx.close()
                [path] = self.stop(started)
                info = plays_whole(self, path, 3.0)
                self.assertEqual([s["codec_name"] for s in info["streams"]], codecs)

    def test_no_receiver_leaves_a_whole_file(self):
        started = self.start(free_udp_ports(1), format="mkv")
        time.sleep(3.0)
        [path] = self.stop(started)
        plays_whole(self, path, 2.0)
        self.assertNotIn("watch_recording: Push LAN", self.s.app_log())

    def test_one_file_per_monitor_streams_each_to_its_own_port(self):
        ok, monitors = self.s.invoke("list_monitors")
        self.assertTrue(ok)
        if len(monitors) < 2:
            self.skipTest("needs two monitors (EKR_MONITORS=2)")
        port = free_udp_ports(len(monitors))
        self.painter.paint(200)
        rxs = [Receiver(port + i) for i in range(len(monitors))]
        try:
            started = self.start(port, perScreen=True)
            for i, rx in enumerate(rxs):
                self.assertTrue(rx.wait_for(lambda lv: len(lv) >= 10), (i, rx.levels))
        finally:
            for rx in rxs:
                rx.close()
        for path in self.stop(started):
            plays_whole(self, path, 1.0)

    def test_refused_targets_start_nothing(self):
        cases = [({"lanTarget": "8.8.8.8"}, "Adres 8.8.8.8 nie należy do sieci lokalnej"),
                 ({"lanTarget": ""}, "nie podano adresu odbiorcy"),
                 ({"lanPort": 80}, "Port Push LAN musi być liczbą od 1024 do 65535"),
                 ({"codec": "vp9"}, "nie może wysyłać obrazu VP9")]
        for over, text in cases:
            with self.subTest(text=text):
                cfg = dict(lanPush=True, lanTarget="127.0.0.1", lanPort=9800)
                cfg.update(over)
                ok, answer = self.s.invoke("start_recording", {"config": config(self.out, **cfg)})
                self.assertFalse(ok)
                self.assertIn(text, answer)
                self.assertEqual(os.listdir(self.out), [])
                ok, answer = self.s.invoke("stop_recording")
                self.assertEqual((ok, answer), (False, "Nie trwa nagrywanie"))

    def test_localhost_is_resolved_and_checked(self):
        port = free_udp_ports(1)
        rx = Receiver(port)
        try:
            started = self.start(port, lanTarget="localhost")
            self.assertTrue(rx.wait_for(lambda lv: len(lv) >= 5), rx.levels)
        finally:
            rx.close()
        self.stop(started)
        self.assertIn(f"Push LAN na udp://127.0.0.1:{port}", self.s.app_log())


class PushFailureTest(unittest.TestCase):
    """FFmpeg runs in a network namespace of its own with no route at all: the stream to a
    LAN address fails at its first packet (nothing can leave), the file goes on."""

    def setUp(self):
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("cannot make a network namespace here")
        self.bin = tempfile.mkdtemp(prefix="ekr-netns-")
        self.addCleanup(shutil.rmtree, self.bin, True)
        wrapper = os.path.join(self.bin, "ffmpeg")
        with open(wrapper, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\nexec unshare -n {shutil.which('ffmpeg')} \"$@\"\n")
        os.chmod(wrapper, stat.S_IRWXU)
        self.out = tempfile.mkdtemp(prefix="ekr-push-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def test_failed_stream_is_told_once_and_the_recording_goes_on(self):
        s = Server(env={"PATH": self.bin + os.pathsep + os.environ["PATH"]})
        self.addCleanup(s.close)
        last, _ = poll_events(s)
        cfg = config(self.out, lanPush=True, lanTarget="10.0.0.50", lanPort=9800)
        ok, started = s.invoke("start_recording", {"config": cfg})
        self.assertTrue(ok, started)
        last, events = poll_events(s, last, until=30)
        self.assertEqual([e["type"] for e in events], ["push-failed"], events)
        self.assertIn("Push LAN przestał wysyłać obraz: sieć odbiorcy jest nieosiągalna.",
                      events[0]["message"])
        self.assertIn("Nagrywanie do pliku trwa dalej", events[0]["message"])
        self.assertIn("watch_recording: Push LAN dla", s.app_log())
        time.sleep(2.0)
        _, events = poll_events(s, last, until=1.5)
        self.assertEqual(events, [])  # once, and the recording did not end
        ok, stopped = s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        plays_whole(self, stopped["paths"][0], 2.0)


if __name__ == "__main__":
    unittest.main()
