"""Real recordings through `ekranolog serve` with the real FFmpeg on the virtual desktop."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from ekr import Server, alive, children, config, probe, video_stream


def fps_of(stream):
    num, den = stream["r_frame_rate"].split("/")
    return round(int(num) / int(den))


class RecordingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()
        ok, cls.monitors = cls.s.invoke("list_monitors")
        assert ok

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-rec-")

    def tearDown(self):
        shutil.rmtree(self.out, ignore_errors=True)

    def record(self, seconds=2.0, **over):
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, **over)})
        self.assertTrue(ok, started)
        self.assertEqual(started["status"], "started")
        time.sleep(seconds)
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["status"], "stopped")
        self.assertEqual(stopped["paths"], started["paths"])
        self.assertEqual(stopped["path"], started["paths"][0])
        return stopped["paths"]

    def test_formats_codecs_sizes_and_rates(self):
        self.assertGreaterEqual(len(self.monitors), 1)
        desktop = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
        root_w, root_h = map(int, desktop.split("dimensions:")[1].split()[0].split("x"))
        m1 = self.monitors[1] if len(self.monitors) > 1 else self.monitors[0]
        cases = [
            # (settings, container, codec, width, height, fps)
            ({}, "mp4", "h264", root_w, root_h, 30),
            ({"monitor": str(m1["id"]), "monitorX": m1["x"], "monitorY": m1["y"],
              "monitorW": m1["width"], "monitorH": m1["height"], "resolution": "720p"},
             "mp4", "h264", 1280, round(m1["height"] * 1280 / m1["width"] / 2) * 2, 30),
            ({"format": "mkv", "codec": "h265", "quality": "medium"}, "matroska", "hevc",
             root_w, root_h, 30),
            # VP9 is slow to encode: a smaller picture keeps up on a busy machine.
            ({"format": "webm", "codec": "h265", "resolution": "480p"}, "matroska", "vp9",
             854, round(root_h * 854 / root_w / 2) * 2, 30),
            ({"codec": "mpeg4", "quality": "low", "resolution": "480p"}, "mp4", "mpeg4",
             854, round(root_h * 854 / root_w / 2) * 2, 30),
            ({"fps": 15}, "mp4", "h264", root_w, root_h, 15),
            ({"fps": 60, "quality": "low"}, "mp4", "h264", root_w, root_h, 60),
        ]
        for over, container, codec, w, h, fps in cases:
            with self.subTest(**{k: str(v) for k, v in over.items()}):
                [path] = self.record(**over)
                ext = {"webm": ".webm", "mkv": ".mkv"}.get(over.get("format"), ".mp4")
                self.assertTrue(path.endswith(ext), path)
                info = probe(path)
                self.assertIn(container, info["format"]["format_name"])
                v = video_stream(info)
                self.assertEqual((v["codec_name"], v["width"], v["height"]), (codec, w, h))
                self.assertEqual(fps_of(v), fps)
                self.assertGreater(float(info["format"]["duration"]), 1.0)
                self.assertEqual([s for s in info["streams"] if s["codec_type"] == "audio"], [])

    def test_h264_skips_encoders_that_cannot_open_and_logs_it(self):
        # This machine has no NVIDIA, AMD or Intel encoder: the check made at start-up
        # found that out, so no attempt is spent on them.
        self.record(seconds=1.0)
        log = self.s.app_log()
        self.assertIn("[INFO] start_recording: pomijam kodeki, których FFmpeg nie otwiera na "
                      'tym komputerze: ["h264_nvenc", "h264_amf", "h264_qsv"]', log)
        self.assertNotIn("niedostępny", log)
        self.assertIn("[INFO] start_recording: nagrywam kodekiem libx264 -> ", log)
        with open(os.path.join(self.s.log_dir, "ffmpeg.log"), encoding="utf-8",
                  errors="replace") as f:
            ff = f.read()
        self.assertIn("libx264", ff)
        self.assertNotIn("nvenc", ff)

    def test_one_file_per_monitor(self):
        if len(self.monitors) < 2:
            self.skipTest("needs two monitors")
        paths = self.record(perScreen=True)
        self.assertEqual(len(paths), len(self.monitors))
        for i, (path, m) in enumerate(zip(paths, self.monitors)):
            self.assertTrue(path.endswith(f"_mon{i + 1}.mp4"), path)
            v = video_stream(probe(path))
            self.assertEqual((v["width"], v["height"]), (m["width"], m["height"]))

    def test_recorder_killed_mid_recording(self):
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, codec="mpeg4")})
        self.assertTrue(ok, started)
        path = started["path"]
        pid = int(subprocess.run(["pgrep", "-n", "-f", path], capture_output=True,
                                 text=True).stdout.split()[0])
        os.kill(pid, signal.SIGKILL)
        ok, text = self.s.invoke("stop_recording")
        self.assertFalse(ok)
        self.assertTrue(text.startswith(f"FFmpeg zakończył się z błędem: {path}: "), text)
        self.assertEqual(self.s.invoke("toggle_pause"), (False, "Nie trwa nagrywanie"))

    def test_second_start_is_refused_and_the_first_goes_on(self):
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, codec="mpeg4")})
        self.assertTrue(ok, started)
        self.assertEqual(self.s.invoke("start_recording", {"config": config(self.out)}),
                         (False, "Nagrywanie już trwa"))
        time.sleep(1)
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(video_stream(probe(stopped["path"]))["codec_name"], "mpeg4")


class ExitTest(unittest.TestCase):
    def test_termination_finishes_the_running_recording(self):
        s = Server()
        out = tempfile.mkdtemp(prefix="ekr-rec-")
        try:
            ok, started = s.invoke("start_recording", {"config": config(out, codec="mpeg4")})
            self.assertTrue(ok, started)
            time.sleep(1.5)
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.proc.wait(timeout=60), 0)
            info = probe(started["path"])  # playable: the index was written
            self.assertGreater(float(info["format"]["duration"]), 0.5)
        finally:
            s.close()
            shutil.rmtree(out, ignore_errors=True)


def wait_until_gone(pids, seconds):
    deadline = time.monotonic() + seconds
    while any(alive(p) for p in pids) and time.monotonic() < deadline:
        time.sleep(0.1)
    return not any(alive(p) for p in pids)


def end_all(pids):
    for p in pids:
        if alive(p):
            os.kill(p, signal.SIGKILL)


class OwnerLostTest(unittest.TestCase):
    def test_killed_program_leaves_a_finished_file(self):
        # MP4 needs its index written at the end; MKV is checked for a finished duration.
        for fmt in ("mp4", "mkv"):
            with self.subTest(format=fmt):
                s = Server()
                out = tempfile.mkdtemp(prefix="ekr-rec-")
                recorders = []
                try:
                    ok, started = s.invoke("start_recording", {
                        "config": config(out, codec="mpeg4", format=fmt)})
                    self.assertTrue(ok, started)
                    # The recording's part, joined into the file at the next start.
                    part = started["path"] + ".parts/part_001.mkv"
                    recorders = children(s.proc.pid, "ffmpeg", part)
                    self.assertEqual(len(recorders), 1)
                    time.sleep(1.5)
                    s.proc.kill()
                    s.proc.wait()
                    self.assertTrue(wait_until_gone(recorders, 15),
                                    "FFmpeg records on after its owner was killed")
                    info = probe(part)
                    self.assertGreater(float(info["format"]["duration"]), 0.5)
                finally:
                    end_all(recorders)
                    s.close()
                    shutil.rmtree(out, ignore_errors=True)

    def test_terminal_signals_reach_only_the_program(self):
        # What a closed terminal (hang-up) and Ctrl+C send: a signal to the whole foreground
        # process group. The program then stops the recording itself, with its catch-up.
        for sig in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                s = Server(start_new_session=True)
                out = tempfile.mkdtemp(prefix="ekr-rec-")
                recorders = []
                try:
                    ok, started = s.invoke("start_recording", {"config": config(out)})
                    self.assertTrue(ok, started)
                    recorders = children(s.proc.pid, "ffmpeg", started["path"] + ".parts/part_001.mkv")
                    time.sleep(1.5)
                    os.killpg(s.proc.pid, sig)
                    self.assertEqual(s.proc.wait(timeout=60), 0)
                    info = probe(started["path"])
                    self.assertGreater(float(info["format"]["duration"]), 0.5)
                    with open(os.path.join(s.log_dir, "ffmpeg.log"), encoding="utf-8",
                              errors="replace") as f:
                        self.assertNotIn("received signal", f.read())
                finally:
                    end_all(recorders)
                    s.close()
                    shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
