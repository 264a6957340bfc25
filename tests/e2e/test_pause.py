"""Pause and resume with the real FFmpeg: one file of the recorded time at the stop, nothing
of the paused time in it, the sound in step after each resume; hammered toggles; a program
killed while recording or paused; a join that fails on a full disk.

Runs inside scripts/with-desktop (PulseAudio with its null sink as the default sink)."""
import concurrent.futures
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from avsync import Beeper, event, stream_info, sync_errors
from ekr import Painter, Server, ServerTest, config, probe
from test_failures import small_disk

RED = 0xFF0000


def first_frame_time(server, log="ffmpeg.log"):
    """Wall-clock time of the running part's first frame, from FFmpeg's own log."""
    path = os.path.join(server.log_dir, log)
    for _ in range(100):
        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.search(r"Input #0.*?start: ([0-9.]+)", f.read(), re.S)
        if m:
            return float(m.group(1))
        time.sleep(0.05)
    raise AssertionError("no start time in FFmpeg's log")


def paint_pixel(painter, pixel):
    painter.x.XSetWindowBackground(painter.d, painter.w, pixel)
    painter.x.XClearWindow(painter.d, painter.w)
    painter.x.XSync(painter.d, 0)


def red_frames(path):
    """File times of frames that are mostly red (shown only while paused)."""
    times = [float(t) for t in stream_info(path, "v:0", "frame=pts_time")]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-vf", "scale=16:9,format=rgb24", "-f", "rawvideo", "-"],
                         check=True, capture_output=True).stdout
    size = 16 * 9 * 3
    found = []
    for t, i in zip(times, range(0, len(raw), size)):
        px = raw[i:i + size]
        r, g, b = (sum(px[c::3]) / (16 * 9) for c in range(3))
        if r > 120 and r > 2 * g + 40 and r > 2 * b + 40:
            found.append(t)
    return found


def decode_errors(path):
    """What FFmpeg reports decoding the whole file, frame times kept in the file's own time
    base (rounded to whole frames, two frames of a join a few milliseconds apart would share
    one time)."""
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                           "-enc_time_base", "-1", "-f", "null", "-"],
                          capture_output=True, text=True).stderr.strip()


class PauseTest(ServerTest):
    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-pause-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def toggle(self, server=None):
        ok, answer = (server or self.s).invoke("toggle_pause")
        self.assertTrue(ok, answer)
        return answer

    def assert_only(self, paths):
        """The folder holds exactly these files: no part or folder of parts left."""
        self.assertEqual(sorted(os.listdir(self.out)), sorted(os.path.basename(p) for p in paths))

    def test_paused_time_is_left_out_and_the_sound_stays_in_step(self):
        """Five seconds recorded, two paused, three times over, then five more: each run has
        a flash with a beep, each pause a red screen and a beep of its own. The file must have
        the recorded length, no red frame, no beep of a pause, and every flash-to-beep error
        as the first one."""
        cases = [("mp4", "h264", False), ("mkv", "h264", False), ("webm", "vp9", False),
                 ("mp4", "h264", True)]
        for fmt, codec, per_screen in cases:
            with self.subTest(format=fmt, codec=codec, per_screen=per_screen):
                for name in os.listdir(self.out):
                    os.remove(os.path.join(self.out, name))
                # Each file's FFmpeg starts on its own, a moment after the one before.
                logs = ["ffmpeg_0.log", "ffmpeg_1.log"] if per_screen else ["ffmpeg.log"]
                painter, beeper = Painter(), Beeper(None)
                played, recorded = [], [0.0] * len(logs)
                try:
                    ok, started = self.s.invoke("start_recording", {"config": config(
                        self.out, format=fmt, codec=codec, resolution="720p", quality="low",
                        fps=60, audioSystem=True, perScreen=per_screen)})
                    self.assertTrue(ok, started)
                    began = [first_frame_time(self.s, log) for log in logs]
                    for k in range(4):
                        run_from = time.monotonic()
                        time.sleep(1.5)
                        played.append(event(painter, beeper))
                        time.sleep(max(0.0, run_from + 5.0 - time.monotonic()))
                        at = time.time()
                        if k == 3:
                            ok, stopped = self.s.invoke("stop_recording")
                            self.assertTrue(ok, stopped)
                            recorded = [r + at - b for r, b in zip(recorded, began)]
                            break
                        answer = self.toggle()
                        recorded = [r + at - b for r, b in zip(recorded, began)]
                        self.assertTrue(answer["paused"], answer)
                        self.assertLessEqual(abs(answer["seconds"] - recorded[0]), 1.0, answer)
                        paint_pixel(painter, RED)
                        time.sleep(1.0)
                        beeper.beep()  # heard only while paused
                        time.sleep(1.0)
                        painter.paint(0)
                        answer = self.toggle()
                        self.assertFalse(answer["paused"], answer)
                        began = [first_frame_time(self.s, log) for log in logs]
                finally:
                    beeper.close()
                    painter.close()
                self.assertEqual(stopped["paths"], started["paths"])
                self.assertEqual(len(stopped["paths"]), 2 if per_screen else 1)
                self.assert_only(stopped["paths"])
                for path, want in zip(stopped["paths"], recorded):
                    length = float(probe(path)["format"]["duration"])
                    self.assertLess(abs(length - want), 0.3, (path, length, want))
                    self.assertEqual(red_frames(path), [], path)
                # The window manager may keep the flashing window to one monitor of two;
                # the sound is the same in both files.
                # At 60 frames a second a flash is placed within 8 ms.
                rows, seen_v, seen_a = max((sync_errors(p, 60, played) for p in stopped["paths"]),
                                           key=lambda found: len(found[0]))
                self.assertEqual(len(rows), len(played), (seen_v, seen_a))
                # No beep of a pause: only those of the flashes.
                self.assertEqual(len(seen_a), len(played), (seen_v, seen_a))
                first = rows[0][1]
                for at_file, error_ms in rows[1:]:
                    self.assertLess(abs(error_ms - first), 45, rows)

    def test_hammered_toggles_then_a_stop_while_paused_leave_one_file(self):
        ok, started = self.s.invoke("start_recording", {"config": config(
            self.out, resolution="720p", quality="low", audioSystem=True)})
        self.assertTrue(ok, started)
        time.sleep(1.0)
        # Ten a second, each sent without waiting for the one before: they queue.
        with concurrent.futures.ThreadPoolExecutor(max_workers=31) as pool:
            futures = []
            for _ in range(31):
                futures.append(pool.submit(self.s.invoke, "toggle_pause"))
                time.sleep(0.1)
            answers = [f.result() for f in futures]
        self.assertTrue(all(ok for ok, _ in answers), answers)
        states = [a["paused"] for _, a in answers]
        self.assertEqual(sorted(states), [False] * 15 + [True] * 16, answers)
        seconds = sorted(a["seconds"] for _, a in answers)
        self.assertTrue(self.toggle()["paused"] is False)  # 32nd: resumed
        time.sleep(1.0)
        self.assertTrue(self.toggle()["paused"])
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        path = stopped["path"]
        self.assertEqual(stopped["paths"], started["paths"])
        self.assert_only([path])
        info = probe(path)
        self.assertEqual({s["codec_type"] for s in info["streams"]}, {"video", "audio"})
        length = float(info["format"]["duration"])
        self.assertGreater(length, 1.5)
        self.assertLess(length, seconds[-1] + 3.0)
        self.assertEqual(decode_errors(path), "")
        ok, text = self.s.invoke("toggle_pause")
        self.assertEqual((ok, text), (False, "Nie trwa nagrywanie"))

    def test_killed_program_is_finished_at_the_next_start(self):
        for paused in (False, True):
            with self.subTest(paused=paused):
                home = tempfile.mkdtemp(prefix="ekr-e2e-")
                first = Server(home=home)
                ok, started = first.invoke("start_recording", {"config": config(
                    self.out, resolution="720p", quality="low", audioSystem=True)})
                self.assertTrue(ok, started)
                target = started["path"]
                time.sleep(3.0)
                if paused:
                    self.toggle(first)
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait()
                first.proc.stdout.close()
                self.assertFalse(os.path.exists(target))
                self.assertTrue(os.path.isdir(target + ".parts"))

                again = Server(home=home)
                self.addCleanup(again.close)
                deadline, notice = time.monotonic() + 60, ""
                while not notice and time.monotonic() < deadline:
                    ok, notice = again.invoke("take_notice")
                    self.assertTrue(ok, notice)
                    time.sleep(0.2)
                self.assertIn(target, notice)
                self.assertEqual(again.invoke("take_notice"), (True, ""))  # said once
                self.assertIn("dokończono przerwane nagranie: " + target, again.app_log())
                self.assert_only([target])
                info = probe(target)
                self.assertEqual({s["codec_type"] for s in info["streams"]}, {"video", "audio"})
                self.assertGreater(float(info["format"]["duration"]), 2.5)
                self.assertEqual(decode_errors(target), "")
                os.remove(target)

    def test_join_on_a_full_disk_keeps_the_parts_for_the_next_start(self):
        home = tempfile.mkdtemp(prefix="ekr-e2e-")
        with small_disk("40m") as disk:
            first = Server(home=home, env={"EKRANOLOG_MIN_FREE_MB": "0"})
            try:
                ok, started = first.invoke("start_recording", {"config": config(
                    disk, resolution="720p", quality="low")})
                self.assertTrue(ok, started)
                target = started["path"]
                time.sleep(2.0)
                self.toggle(first)
                folder = target + ".parts"
                parts = {p: os.path.getsize(p) for p in glob.glob(folder + "/*.mkv")}
                self.assertEqual(len(parts), 1)
                with open(os.path.join(disk, "filler"), "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * (1 << 20))
                            f.flush()
                    except OSError:
                        pass
                ok, text = first.invoke("stop_recording")
                self.assertFalse(ok, text)
                self.assertIn(folder, text)
                self.assertEqual({p: os.path.getsize(p) for p in glob.glob(folder + "/*.mkv")},
                                 parts)
                self.assertFalse(os.path.exists(target))
            finally:
                first.proc.terminate()
                first.proc.wait()
                first.proc.stdout.close()
            os.remove(os.path.join(disk, "filler"))
            again = Server(home=home)
            self.addCleanup(again.close)
            deadline, notice = time.monotonic() + 60, ""
            while not notice and time.monotonic() < deadline:
                notice = again.invoke("take_notice")[1]
                time.sleep(0.2)
            self.assertIn(target, notice)
            self.assertGreater(float(probe(target)["format"]["duration"]), 1.5)
            self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
