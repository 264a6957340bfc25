"""`ekranolog.exe serve` under Wine with a real Windows FFmpeg (bin\\ffmpeg.exe beside the
program), driven over HTTP as the page drives it; every file is checked with the Linux
ffprobe. Run by scripts/test-windows inside the virtual desktop. EKR_WIN_FFMPEG names the
ffmpeg.exe; EKR_REAL_TESTS picks test classes (default: all).

Wine's gdigrab is slow on a small machine, so the recordings are short and the test
desktop small."""
import base64
import glob
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import sys
import unittest

from wine_serve import AppLog, Serve, log_dir, unix_path, wine_path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

FFMPEG = os.environ["EKR_WIN_FFMPEG"]
SECONDS = float(os.environ.get("EKR_REAL_SECONDS", "2"))


def probe(path):
    """Streams and container of a file as the Linux ffprobe reads them, frames decoded."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_type,codec_name,width,height,r_frame_rate,nb_read_frames,duration,"
         "channels:format=format_name,duration", "-of", "json", path],
        capture_output=True, check=True)
    info = json.loads(out.stdout)
    streams = {}
    for s in info["streams"]:
        streams.setdefault(s["codec_type"], s)
    return streams, info["format"]


def full_config(**over):
    c = {"source": "screen", "monitor": "all", "format": "mp4", "codec": "h264",
         "resolution": "native", "quality": "low", "fps": 15, "audioSystem": False,
         "audioMic": False, "audioDevice": "", "micDevice": "", "outputDir": "",
         "lanPush": False, "lanTarget": "", "perScreen": False, "windowTitle": "",
         "regionX": 0, "regionY": 0, "regionW": 0, "regionH": 0, "monitorX": 0, "monitorY": 0,
         "monitorW": 0, "monitorH": 0}
    c.update(over)
    return c


class RealFfmpegCase(unittest.TestCase):
    serve = None

    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(FFMPEG)

    @classmethod
    def tearDownClass(cls):
        cls.serve.close()

    def invoke(self, command, args=None):
        return self.serve.invoke(command, args)

    def out_dir(self):
        d = tempfile.mkdtemp(prefix="ekr-wine-real-")
        self.addCleanup(shutil.rmtree, d, True)
        return d

    def record(self, seconds=SECONDS, **over):
        """Records with this configuration; the Linux paths of the files and the log lines."""
        log = AppLog()
        config = full_config(outputDir=wine_path(self.out_dir()), **over)
        ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
        if not ok and "(1359)" in str(started):
            # Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR when the new
            # process dies during its own start-up (seen once in several runs, while the
            # start-up encoder check was starting FFmpegs too). Windows has no such failure;
            # a second failure still fails the test.
            print("start_recording: Wine could not start FFmpeg (1359), once more", flush=True)
            ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
        self.assertTrue(ok, started)
        self.assertEqual(started["status"], "started")
        self.started = started
        time.sleep(seconds)
        ok, stopped = self.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["paths"], started["paths"])
        return [unix_path(p) for p in stopped["paths"]], log.text()

    def monitors(self):
        ok, monitors = self.invoke("list_monitors")
        self.assertTrue(ok, monitors)
        return monitors

    def screen(self):
        """Width and height of the whole virtual desktop."""
        ms = self.monitors()
        return (max(m["x"] + m["width"] for m in ms) - min(m["x"] for m in ms),
                max(m["y"] + m["height"] for m in ms) - min(m["y"] for m in ms))

    def assert_video(self, path, codec, size, fps=None, container=None):
        streams, fmt = probe(path)
        v = streams["video"]
        self.assertEqual(v["codec_name"], codec, path)
        self.assertEqual((v["width"], v["height"]), size, path)
        self.assertGreater(int(v["nb_read_frames"]), 0, "no decodable frame in " + path)
        if fps:
            # gdigrab was opened at the asked rate. The file keeps the frames it delivered,
            # and under Wine on a busy machine that can be fewer than asked for (40 of 60 on
            # two busy cores), so the file's own rate is not compared.
            with open(os.path.join(log_dir(), "ffmpeg.log"), encoding="utf-8",
                      errors="replace") as f:
                inputs = f.read().split("\nInput #0", 1)[-1].split("\nOutput #0", 1)[0]
            self.assertRegex(inputs, r"Stream #0:0: Video: bmp, .*, %s fps," % fps)
        if container:
            self.assertIn(container, fmt["format_name"].split(","), path)
        return streams, fmt

    def check_rectangles(self, rects):
        """Records each rectangle the way the page sends a monitor's geometry."""
        for m in rects:
            with self.subTest(rect=m):
                paths, _ = self.record(monitor=str(m["id"]), monitorX=m["x"], monitorY=m["y"],
                                       monitorW=m["width"], monitorH=m["height"])
                self.assert_video(paths[0], "h264", (m["width"], m["height"]))

    def check_previews(self, cases):
        """(monitor argument, size of the area it shows) -> a 320-wide BMP, file removed."""
        # Wine's temporary folder is C:\users\<name>\Temp.
        temp = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "Temp"))
        self.assertEqual(len(temp), 1, temp)
        for monitor, (sw, sh) in cases:
            with self.subTest(monitor=monitor):
                ok, url = self.invoke("capture_preview", {"monitor": monitor})
                self.assertTrue(ok, url)
                self.assertTrue(url.startswith("data:image/bmp;base64,"))
                data = base64.b64decode(url.split(",", 1)[1], validate=True)
                self.assertEqual(data[:2], b"BM")
                bw, bh = struct.unpack_from("<ii", data, 18)
                expected_h = round(320 * sh / sw / 2) * 2
                self.assertEqual((bw, abs(bh)), (320, expected_h))
                # The Linux FFmpeg decodes it as the same picture.
                with tempfile.NamedTemporaryFile(suffix=".bmp") as f:
                    f.write(data)
                    f.flush()
                    streams, _ = probe(f.name)
                    self.assertEqual((streams["video"]["width"], streams["video"]["height"]),
                                     (320, expected_h))
                self.assertNotIn("ekranolog_preview.bmp", os.listdir(temp[0]),
                                 "the preview file is removed")


class Recordings(RealFfmpegCase):
    def test_ffmpeg_is_the_real_one(self):
        ok, version = self.invoke("check_ffmpeg")
        self.assertTrue(ok, version)
        # The package's build is a snapshot of the 4.1 days: "ffmpeg version N-92722-…".
        self.assertRegex(version, r"^ffmpeg version N-\d+-g[0-9a-f]+ Copyright \(c\) 2000-2018")

    def test_codecs_containers_sizes_and_rates(self):
        w, h = self.screen()
        cases = [
            # (configuration, codec, size, fps, container)
            (dict(codec="h264", format="mp4", fps=15), "h264", (w, h), 15, "mp4"),
            (dict(codec="h265", format="mkv", fps=15), "hevc", (w, h), 15, "matroska"),
            (dict(codec="vp9", format="webm", fps=15), "vp9", (w, h), 15, "webm"),
            (dict(codec="mpeg4", format="mkv", fps=60), "mpeg4", (w, h), 60, "matroska"),
            (dict(codec="h264", format="mp4", resolution="480p"), "h264",
             (854, (854 * h // w + 1) // 2 * 2), 15, "mp4"),
        ]
        for config, codec, size, fps, container in cases:
            with self.subTest(**config):
                paths, _ = self.record(**config)
                self.assertEqual(len(paths), 1)
                self.assert_video(paths[0], codec, size, fps, container)
                self.assertNotIn("audio", probe(paths[0])[0], "no audio asked for")

    def test_hardware_candidates_fall_back_to_the_software_encoder(self):
        for codec, software, names in [("h264", "libx264", "h264_nvenc h264_amf h264_qsv"),
                                       ("h265", "libx265", "hevc_nvenc hevc_amf hevc_qsv")]:
            with self.subTest(codec=codec):
                paths, log = self.record(codec=codec, format="mkv")
                # Each hardware candidate is either skipped after the encoder check at start-up
                # or tried and given up (the check can run out of time on a busy machine:
                # Quick Sync takes over 10 s to fail under Wine).
                skipped = re.search(r"pomijam kodeki, których FFmpeg nie otwiera na tym "
                                    r"komputerze: (\[.*\])", log)
                given_up = re.findall(r"kodek (\S+) niedostępny \(\d/\d\)", log)
                self.assertCountEqual((json.loads(skipped.group(1)) if skipped else []) +
                                      given_up, names.split(), log)
                self.assertIn("start_recording: nagrywam kodekiem %s -> " % software, log)
                with open(paths[0], "rb") as f:
                    data = f.read()
                # The encoder's own signature in the stream: the software encoder wrote it.
                self.assertIn(b"x264 - core" if software == "libx264" else b"x265 (build", data)
                with open(os.path.join(log_dir(), "ffmpeg.log"), encoding="utf-8",
                          errors="replace") as f:
                    ffmpeg_log = f.read()
                self.assertIn(software, ffmpeg_log)
                self.assertNotIn("_nvenc", ffmpeg_log)

    def test_a_paused_recording_is_joined_into_one_file(self):
        out = self.out_dir()
        config = full_config(outputDir=wine_path(out), audioSystem=True)
        # Each command's call and answer bound when the part began or ended, so the file's
        # length lies between the inner and the outer spans whatever the machine's load.
        sent = time.monotonic()
        ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
        answered = time.monotonic()
        self.assertTrue(ok, started)
        marks = [(sent, answered)]
        time.sleep(3)
        for paused in (True, False):
            sent = time.monotonic()
            ok, answer = self.invoke("toggle_pause")
            marks.append((sent, time.monotonic()))
            self.assertTrue(ok, answer)
            self.assertEqual(answer["paused"], paused)
            time.sleep(3)
        sent = time.monotonic()
        ok, stopped = self.invoke("stop_recording")
        marks.append((sent, time.monotonic()))
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["paths"], started["paths"])
        path = unix_path(stopped["path"])
        self.assertEqual(os.listdir(out), [os.path.basename(path)])
        streams, fmt = self.assert_video(path, "h264", self.screen(), container="mp4")
        self.assertEqual(streams["audio"]["codec_name"], "aac")
        inner = (marks[1][0] - marks[0][1]) + (marks[3][0] - marks[2][1])
        outer = (marks[1][1] - marks[0][0]) + (marks[3][1] - marks[2][0])
        # Wine's gdigrab starts each part a little late; the pause lies outside both spans.
        duration = float(fmt["duration"])
        self.assertGreater(duration, inner - 1.0)
        self.assertLess(duration, outer + 0.3)

    def test_a_killed_program_is_finished_at_the_next_start(self):
        """kill -9 of ekranolog.exe while recording and while paused: its guard finishes the
        running part, and the next start joins the parts into the file and says so once."""
        for paused in (False, True):
            with self.subTest(paused=paused):
                out = self.out_dir()
                first = Serve(FFMPEG)
                self.addCleanup(first.close)
                config = full_config(outputDir=wine_path(out))
                ok, started = first.invoke("start_recording", {"config": json.dumps(config)})
                self.assertTrue(ok, started)
                target = unix_path(started["path"])
                time.sleep(3)
                if paused:
                    ok, answer = first.invoke("toggle_pause")
                    self.assertTrue(ok, answer)
                    self.assertIs(answer["paused"], True, answer)
                first.proc.send_signal(signal.SIGKILL)
                first.proc.wait()
                self.assertFalse(os.path.exists(target))
                self.assertTrue(os.path.isdir(target + ".parts"))

                log = AppLog()
                again = Serve(FFMPEG)
                self.addCleanup(again.close)
                deadline, notice = time.monotonic() + 90, ""
                while not notice and time.monotonic() < deadline:
                    ok, notice = again.invoke("take_notice")
                    self.assertTrue(ok, notice)
                    time.sleep(0.5)
                self.assertIn(started["path"], notice)
                self.assertEqual(again.invoke("take_notice"), (True, ""))  # said once
                self.assertIn("dokończono przerwane nagranie: " + started["path"], log.text())
                self.assertEqual(os.listdir(out), [os.path.basename(target)])
                _, fmt = self.assert_video(target, "h264", self.screen(), container="mp4")
                # About three seconds; Wine's gdigrab starts a little late.
                self.assertGreater(float(fmt["duration"]), 1.5)
                again.close()

    def test_a_rectangle_at_an_offset(self):
        # One monitor here: its lower right quarter, so that the offsets show.
        m = self.monitors()[0]
        self.check_rectangles([{"id": 0, "x": m["width"] // 2, "y": m["height"] // 2,
                                "width": m["width"] // 2, "height": m["height"] // 2}])
        # A rectangle outside the desktop is refused by gdigrab: the offsets reach it.
        w, h = self.screen()
        config = full_config(outputDir=wine_path(self.out_dir()), monitor="0",
                             monitorX=w, monitorY=0, monitorW=m["width"], monitorH=m["height"])
        ok, err = self.invoke("start_recording", {"config": json.dumps(config)})
        self.assertFalse(ok, err)
        self.assertIn("FFmpeg zakończył się natychmiast (kod", err)

    def test_preview(self):
        self.check_previews([("all", self.screen())] +
                            [(str(m["id"]), (m["width"], m["height"])) for m in self.monitors()])


class Window(RealFfmpegCase):
    """A Wine program's window, listed and recorded by its title."""

    def test_window_listed_and_recorded_by_title(self):
        notepad = subprocess.Popen(["wine", "notepad"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (notepad.kill(), notepad.wait()))
        titles = []
        for _ in range(100):
            ok, windows = self.invoke("list_windows")
            self.assertTrue(ok, windows)
            titles = [w["title"] for w in windows]
            if any("Notepad" in t for t in titles):
                break
            time.sleep(0.2)
        title = next((t for t in titles if "Notepad" in t), None)
        self.assertIsNotNone(title, titles)
        self.assertIn({"title": title, "handle": "title=" + title}, windows)
        self.assertNotIn("Ekranolog", titles, "our own window is not offered")

        paths, _ = self.record(source="window", windowTitle=title)
        streams, _ = probe(paths[0])
        v = streams["video"]
        self.assertEqual(v["codec_name"], "h264")
        self.assertGreater(int(v["nb_read_frames"]), 0)
        w, h = self.screen()
        self.assertLess((v["width"], v["height"]), (w, h + 1), "a window, not the desktop")

        notepad.kill()
        notepad.wait()
        for _ in range(50):
            ok, windows = self.invoke("list_windows")
            if title not in [w["title"] for w in windows]:
                break
            time.sleep(0.2)
        config = full_config(outputDir=wine_path(self.out_dir()), source="window",
                             windowTitle=title)
        ok, err = self.invoke("start_recording", {"config": json.dumps(config)})
        self.assertFalse(ok, "a window that is gone cannot be recorded")
        self.assertIn("FFmpeg zakończył się natychmiast (kod 1, kodek libx264)", err)
        self.assertIn("Can't find window", err)
        ok, answer = self.invoke("stop_recording")
        self.assertEqual((ok, answer), (False, "Nie trwa nagrywanie"))


class Monitors(RealFfmpegCase):
    """Two monitors side by side (Xinerama heads, which Wine reports with UseXRandR=N)."""

    def setUp(self):
        self.ms = self.monitors()
        self.assertEqual(len(self.ms), 2, self.ms)
        self.assertEqual(self.ms[1]["x"], self.ms[0]["width"], "the second starts at an offset")

    def test_each_monitor_by_its_rectangle(self):
        self.check_rectangles(self.ms)

    def test_preview_of_each_monitor(self):
        self.check_previews([(str(m["id"]), (m["width"], m["height"])) for m in self.ms])

    def test_one_file_per_monitor(self):
        # Desktop duplication (ddagrab) is not in this FFmpeg, whose version says so: each
        # monitor is its gdigrab rectangle, without a try of ddagrab first.
        paths, log = self.record(codec="mpeg4", format="mkv", perScreen=True)
        self.assertEqual(len(paths), 2)
        for i, (p, m) in enumerate(zip(paths, self.ms), 1):
            self.assertTrue(p.endswith("_mon%d.mkv" % i), p)
            self.assert_video(p, "mpeg4", (m["width"], m["height"]))
        self.assertNotIn("ddagrab=", log)
        self.assertEqual(log.count("start_recording: ta wersja FFmpeg nie ma ddagrab"), 2, log)


    def test_every_monitor_pauses_and_resumes_together(self):
        out = self.out_dir()
        config = full_config(outputDir=wine_path(out), perScreen=True)
        # Each file holds its parts: at most the time from each call that began a part to
        # the call that ended it, at least from that call's answer (its first frames came
        # before it) — never the pause between.
        called = time.monotonic()
        ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
        answered = time.monotonic()
        self.assertTrue(ok, started)
        longest = shortest = 0.0
        for paused in (True, False):
            time.sleep(3)
            at = time.monotonic()
            ok, answer = self.invoke("toggle_pause")
            self.assertTrue(ok, answer)
            self.assertIs(answer["paused"], paused, answer)
            if paused:
                longest, shortest = at - called, at - answered
            else:
                called, answered = at, time.monotonic()
        time.sleep(3)
        at = time.monotonic()
        ok, stopped = self.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        longest, shortest = longest + at - called, shortest + at - answered
        self.assertEqual(stopped["paths"], started["paths"])
        paths = [unix_path(p) for p in stopped["paths"]]
        self.assertEqual(sorted(os.listdir(out)), sorted(os.path.basename(p) for p in paths))
        for p, m in zip(paths, self.ms):
            _, fmt = self.assert_video(p, "h264", (m["width"], m["height"]), container="mp4")
            self.assertGreater(float(fmt["duration"]), shortest - 0.3, (p, shortest, longest))
            self.assertLess(float(fmt["duration"]), longest + 0.3, (p, shortest, longest))

    def test_drawing_a_region_across_the_heads(self):
        a, b = self.ms

        def drag(x0, y0, x1, y1):
            return ["mousemove", x0, y0, "mousedown", 1, "sleep", 0.1, "mousemove",
                    (x0 + x1) // 2, (y0 + y1) // 2, "sleep", 0.1, "mousemove", x1, y1,
                    "sleep", 0.1, "mouseup", 1]
        cases = [
            # (what, input, answer)
            ("a drag from the first head into the second; odd sides made even",
             drag(b["x"] - 100, 50, b["x"] + 101, 171),
             (True, {"x": b["x"] - 100, "y": 50, "width": 200, "height": 120})),
            ("the right button cancels", ["click", 3], (True, None)),
            ("Esc cancels", ["key", "Escape"], (True, None)),
        ]
        for what, gesture, want in cases:
            with self.subTest(what):
                answer = {}
                call = threading.Thread(
                    target=lambda: answer.update(r=self.invoke("select_region")))
                call.start()
                # The selection is a window of its own over the whole desktop.
                deadline = time.monotonic() + 60
                while subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                                      "zaznacz obszar"], capture_output=True).returncode != 0:
                    self.assertTrue(call.is_alive(), answer)
                    self.assertLess(time.monotonic(), deadline, "no selection window")
                    time.sleep(0.1)
                subprocess.run(["xdotool", *map(str, gesture)], check=True, timeout=30)
                call.join(60)
                if call.is_alive():
                    subprocess.run(["xdotool", "click", "3"], timeout=30)  # not left open
                    call.join(60)
                    self.fail("select_region did not answer")
                self.assertEqual(answer["r"], want)

    def test_regions_with_offsets(self):
        a, b = self.ms
        cases = [
            # (what, rectangle sent, rectangle recorded)
            ("inside the second head, odd sides", (b["x"] + 10, 20, 201, 121),
             (b["x"] + 10, 20, 200, 120)),
            ("across both heads", (a["width"] - 100, 30, 200, 100),
             (a["width"] - 100, 30, 200, 100)),
        ]
        for what, sent, kept in cases:
            with self.subTest(what):
                paths, log = self.record(source="region", regionX=sent[0], regionY=sent[1],
                                         regionW=sent[2], regionH=sent[3])
                self.assertEqual(len(paths), 1)
                self.assert_video(paths[0], "h264", kept[2:])
                self.assertIn("start_recording: obszar %d × %d od (%d, %d)" % (*kept[2:], *kept[:2]),
                              log)
                # Desktop duplication is not in this FFmpeg, whose version says so: even one
                # output's region goes to gdigrab at once.
                self.assertNotIn("ddagrab=", log)


class LeftOfPrimary(RealFfmpegCase):
    """The two heads with the right one primary (Wine's PrimaryMonitor=1): the left head lies
    at negative x, as a monitor left of the primary does on Windows. The root shows four
    coloured quadrants (X windows of the test's own), so a recording's colours tell where
    it was taken from."""

    @classmethod
    def setUpClass(cls):
        from test_region import X  # the X11 region tests' pattern windows
        cls.x = X()
        cls.x.paint_quadrants()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.x.close()

    def setUp(self):
        self.ms = self.monitors()
        self.assertEqual(len(self.ms), 2, self.ms)
        self.left = min(self.ms, key=lambda m: m["x"])
        self.assertLess(self.left["x"], 0, "the first head left of the primary: %s" % self.ms)

    def test_regions_left_of_the_primary(self):
        from test_region import colour_at
        root = -self.left["x"]  # Windows' x of the root's left edge is -root
        cases = [
            # (what, rectangle sent, rectangle recorded)
            ("on the left head, odd sides", (self.left["x"] + 260, 440, 301, 201),
             (self.left["x"] + 260, 440, 300, 200)),
            ("across the primary's left edge", (-100, 30, 200, 100), (-100, 30, 200, 100)),
        ]
        for what, sent, kept in cases:
            with self.subTest(what):
                paths, log = self.record(source="region", regionX=sent[0], regionY=sent[1],
                                         regionW=sent[2], regionH=sent[3])
                x, y, w, h = kept
                self.assert_video(paths[0], "h264", (w, h))
                self.assertIn("start_recording: obszar %d × %d od (%d, %d)" % (w, h, x, y), log)
                frame = subprocess.run(
                    ["ffmpeg", "-loglevel", "error", "-sseof", "-0.5", "-i", paths[0],
                     "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                    check=True, capture_output=True).stdout
                # A few pixels inside each corner: the quadrant of the root that holds it.
                for px, py in [(4, 4), (w - 5, 4), (4, h - 5), (w - 5, h - 5)]:
                    got = tuple(frame[(py * w + px) * 3:(py * w + px) * 3 + 3])
                    want = colour_at(x + px + root, y + py)
                    self.assertTrue(all(abs(a - b) <= 40 for a, b in zip(got, want)),
                                    (px, py, got, want))

    def test_drawing_on_the_left_head_gives_negative_offsets(self):
        answer = {}
        call = threading.Thread(target=lambda: answer.update(r=self.invoke("select_region")))
        call.start()
        deadline = time.monotonic() + 60
        while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "zaznacz obszar"],
                             capture_output=True).returncode != 0:
            self.assertTrue(call.is_alive(), answer)
            self.assertLess(time.monotonic(), deadline, "no selection window")
            time.sleep(0.1)
        # Root (100, 50) to (401, 271): Windows' (-860, 50), sides made even.
        gesture = ["mousemove", 100, 50, "mousedown", 1, "sleep", 0.1, "mousemove", 250, 160,
                   "sleep", 0.1, "mousemove", 401, 271, "sleep", 0.1, "mouseup", 1]
        subprocess.run(["xdotool", *map(str, gesture)], check=True, timeout=30)
        call.join(60)
        if call.is_alive():
            subprocess.run(["xdotool", "click", "3"], timeout=30)  # not left open
            call.join(60)
            self.fail("select_region did not answer")
        self.assertEqual(answer["r"], (True, {"x": self.left["x"] + 100, "y": 50, "width": 300,
                                              "height": 220}))


class Sound(RealFfmpegCase):
    def test_microphone_through_dshow(self):
        ok, devices = self.invoke("list_audio_devices")
        self.assertTrue(ok, devices)
        print("\n  DirectShow audio devices Wine lists:", devices["microphones"])
        print("  Core Audio playback devices:", [d["name"] for d in devices["system"]])
        # Wine's DirectShow names the PulseAudio sources (the test microphone among them)
        # but cannot open them as audio capture: the user gets FFmpeg's reason, and nothing
        # is left recording.
        mic = next((m for m in devices["microphones"] if "mikrofon" in m.lower()), None)
        self.assertIsNotNone(mic, devices["microphones"])
        config = full_config(outputDir=wine_path(self.out_dir()), audioMic=True, micDevice=mic)
        ok, err = self.invoke("start_recording", {"config": json.dumps(config)})
        self.assertFalse(ok, err)
        self.assertIn("FFmpeg zakończył się natychmiast (kod 1, kodek libx264)", err)
        self.assertIn("audio=" + mic, err)
        ok, answer = self.invoke("stop_recording")
        self.assertEqual((ok, answer), (False, "Nie trwa nagrywanie"))

    def test_system_audio_without_loopback_is_silence_and_a_warning(self):
        # Wine has no loopback capture: FFmpeg connects to the pipe, the capture cannot open
        # the device and says so; the user is told at the start, and the file keeps a
        # silent track as long as its picture.
        paths, log = self.record(seconds=4, audioSystem=True)
        self.assertEqual(
            self.started.get("warning"),
            "Nie można przechwycić dźwięku systemowego (GetService(IAudioCaptureClient) failed): "
            "w nagraniu zamiast niego będzie cisza.")
        streams, fmt = self.assert_video(paths[0], "h264", self.screen())
        self.assertIn("audio::capture: FFmpeg połączył się z pipe'em", log)
        self.assertIn("audio::capture: GetService(IAudioCaptureClient) failed", log)
        self.assertEqual(streams["audio"]["codec_name"], "aac")
        self.assertAlmostEqual(float(streams["audio"]["duration"]),
                               float(streams["video"]["duration"]), delta=0.5)
        level = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "info", "-i", paths[0], "-map", "0:a",
             "-af", "volumedetect", "-f", "null", "-"], capture_output=True, text=True).stderr
        self.assertIn("max_volume: -91", level)  # digital silence
        self.assertIn("stop_recording: FFmpeg zamknął się poprawnie dla", log)
        self.assertNotIn("zabijam", log)


class Push(RealFfmpegCase):
    """Push LAN with the Windows FFmpeg: its tee and MPEG-TS output reach a receiving FFmpeg
    on this computer's loopback address (Wine's sockets are the host's)."""

    def test_stream_to_this_computer_is_received(self):
        for target, codec, fmt, name in [("127.0.0.1", "h264", "mp4", "h264"),
                                         ("localhost", "mpeg4", "mkv", "mpeg4")]:
            with self.subTest(target=target, codec=codec):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind(("127.0.0.1", 0))
                port = sock.getsockname()[1]
                sock.close()
                rx = subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-v", "error", "-i", f"udp://127.0.0.1:{port}",
                     "-frames:v", "10", "-f", "null", "-"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                log = AppLog()
                config = full_config(outputDir=wine_path(self.out_dir()), codec=codec,
                                     format=fmt, lanPush=True, lanTarget=target, lanPort=port)
                ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
                try:
                    self.assertTrue(ok, started)
                    _, err = rx.communicate(timeout=90)
                    self.assertEqual(rx.returncode, 0, err)
                finally:
                    if rx.poll() is None:
                        rx.kill()
                        rx.communicate()
                    ok, stopped = self.invoke("stop_recording")
                self.assertTrue(ok, stopped)
                self.assertIn(f"Push LAN na udp://127.0.0.1:{port}?pkt_size=1316", log.text())
                self.assert_video(unix_path(stopped["paths"][0]), name, self.screen(), 15)


if __name__ == "__main__":
    only = os.environ.get("EKR_REAL_TESTS")
    if only:
        suite = unittest.TestSuite(
            unittest.defaultTestLoader.loadTestsFromTestCase(globals()[name])
            for name in only.split(","))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        raise SystemExit(0 if result.wasSuccessful() else 1)
    unittest.main(verbosity=2)
