"""System audio and the microphone through `ekranolog serve`: what reaches the file's audio
track, what is refused, and what survives the audio server going away.

Runs inside scripts/with-desktop: PulseAudio with the null sink `ekr_null` (the default
sink) and the virtual microphone "Wirtualny_mikrofon" playing an 880 Hz sine."""
import array
import contextlib
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from avsync import Beeper, event, sync_errors
from ekr import Painter, Server, children, config, probe

SINK = "ekr_null"
SINK_NAME = "Wirtualne_wyjscie"
MIC = "Wirtualny_mikrofon"
START_ERROR = "Nie można uruchomić nagrywania dźwięku systemowego: "


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


@contextlib.contextmanager
def tone(freq):
    """A sine played into the null sink for as long as the block runs."""
    module = pactl("load-module", "module-sine", f"sink={SINK}", f"frequency={freq}")
    try:
        yield
    finally:
        pactl("unload-module", module)


def audio_streams(info):
    return [s for s in info["streams"] if s["codec_type"] == "audio"]


def decode(path):
    """The first audio track as mono float samples at its own rate."""
    rate = int(audio_streams(probe(path))[0]["sample_rate"])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1",
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    return rate, samples


def windows(rate, samples, skip=2):
    """Whole one-second windows, leaving out the first `skip` seconds and the last one. A
    monitor of an idle null sink delivers its first data only after the sink's latency (up
    to 2 s), which the capture fills with silence."""
    n = len(samples) // rate
    return [samples[i * rate:(i + 1) * rate] for i in range(skip, n - 1)]


def last_second(rate, samples):
    """The track's last whole second but for its very end. A fresh sound server's monitor
    delivers its first data only after the sink's latency, so the start may be silence."""
    end = len(samples) - rate // 5
    return samples[end - rate:end]


def rms(window):
    return (sum(x * x for x in window) / len(window)) ** 0.5


def share(window, freq):
    """Share of the window's energy within 2 Hz of `freq`. The window is one second long, so
    bins are 1 Hz apart and a steady tone lands on its own bin (Goertzel per bin)."""
    n = len(window)
    total = sum(x * x for x in window)
    if total == 0:
        return 0.0
    energy = 0.0
    for k in range(freq - 2, freq + 3):
        coeff = 2 * math.cos(2 * math.pi * k / n)
        s1 = s2 = 0.0
        for x in window:
            s1, s2 = x + coeff * s1 - s2, s1
        energy += s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * energy / (n * total)


def packet_bytes(path):
    """Bytes of the audio track's packets, whatever the container says about its bit rate."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "packet=size", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return sum(int(p["size"]) for p in json.loads(out)["packets"])


def output_audio_kbps(log):
    """The audio bit rate FFmpeg reports for the last output it opened."""
    last = log.rsplit("Output #0", 1)[-1]
    m = re.search(r"Stream #0:\d+.*: Audio: .*?(\d+) kb/s", last)
    return int(m.group(1)) if m else None


def stream_duration(info, kind):
    s = next(s for s in info["streams"] if s["codec_type"] == kind)
    return float(s["duration"])


def packet_ends(path):
    """Per stream type, the end of its last packet from the picture's first (Matroska keeps
    no stream durations)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "packet=stream_index,pts_time,duration_time:stream=index,codec_type",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    kinds = {st["index"]: st["codec_type"] for st in info["streams"]}
    first, last = {}, {}
    for p in info["packets"]:
        kind, pts = kinds[p["stream_index"]], float(p["pts_time"])
        first[kind] = min(first.get(kind, pts), pts)
        last[kind] = max(last.get(kind, pts), pts + float(p.get("duration_time") or 0))
    return {k: v - first["video"] for k, v in last.items()}


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


@contextlib.contextmanager
def animated_screen(period=0.05):
    """A full-screen window changes its grey level every `period` seconds, through eight
    levels."""
    painter = Painter()
    stop = threading.Event()

    def run():
        i = 0
        while not stop.is_set():
            painter.paint(32 * (i % 8))
            i += 1
            stop.wait(period)

    t = threading.Thread(target=run)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join()
        painter.close()


def longest_still_start(path, within):
    """Longest run of identical frames, in seconds, among the frames of the first
    `within` seconds (frames compared at 16x9 pixels)."""
    times = [float(t) for t in subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
         "-of", "csv=p=0", path], check=True, capture_output=True, text=True).stdout.split()]
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-vf", "scale=16:9,format=gray", "-f", "rawvideo", "-"],
                         check=True, capture_output=True).stdout
    frames = [raw[i:i + 144] for i in range(0, len(raw), 144)]
    start, run_from, longest = times[0], times[0], 0.0
    for prev, cur, t in zip(frames, frames[1:], times[1:]):
        if t - start > within:
            break
        if cur != prev:
            run_from = t
        longest = max(longest, t - run_from)
    return longest


class AudioCase(unittest.TestCase):
    """A server with its own runtime folder, so its audio FIFOs can be watched."""

    @classmethod
    def setUpClass(cls):
        cls.runtime = tempfile.mkdtemp(prefix="ekr-run-")
        cls.s = Server(env={"XDG_RUNTIME_DIR": cls.runtime})
        cls.fifo_dir = os.path.join(cls.runtime, "ekranolog")

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        shutil.rmtree(cls.runtime, ignore_errors=True)

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="ekr-audio-")

    def tearDown(self):
        shutil.rmtree(self.out, ignore_errors=True)

    def start(self, **over):
        cfg = {"resolution": "720p", "quality": "low"}
        cfg.update(over)
        ok, started = self.s.invoke("start_recording", {"config": config(self.out, **cfg)})
        self.assertTrue(ok, started)
        return started["path"]

    def stop(self):
        ok, stopped = self.s.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        return stopped["path"]

    def record(self, seconds, **over):
        self.start(**over)
        time.sleep(seconds)
        return self.stop()

    def assert_nothing_left(self):
        """No FFmpeg child and no audio FIFO left over."""
        self.assertEqual(children(self.s.proc.pid), [])
        left = os.listdir(self.fifo_dir) if os.path.isdir(self.fifo_dir) else []
        self.assertEqual(left, [])

    def ffmpeg_log(self):
        with open(os.path.join(self.s.log_dir, "ffmpeg.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()


class AudioTrackTest(AudioCase):
    def test_devices_are_listed(self):
        ok, devices = self.s.invoke("list_audio_devices")
        self.assertTrue(ok, devices)
        self.assertIn({"name": SINK_NAME, "id": SINK}, devices["system"])
        self.assertIn(MIC, devices["microphones"])
        # A sink's monitor is what the computer plays, not a microphone.
        self.assertFalse([m for m in devices["microphones"] if SINK_NAME in m], devices)

    def test_sources_reach_one_track(self):
        mic = {"audioMic": True, "micDevice": MIC}
        cases = [
            # (name, settings, tones played, container, audio codec, frequencies, seconds)
            # H.264 tries three hardware encoders first, so the FIFO serves several FFmpegs.
            ("system", {"audioSystem": True}, [440], "mp4", "aac", [440], 10),
            ("microphone", mic, [], "webm", "opus", [880], 8),
            ("both", dict(mic, audioSystem=True, codec="mpeg4"), [440], "mkv", "aac",
             [440, 880], 4),
        ]
        for name, over, tones, fmt, codec, freqs, seconds in cases:
            with self.subTest(name), contextlib.ExitStack() as stack:
                for f in tones:
                    stack.enter_context(tone(f))
                path = self.record(seconds, format=fmt, **over)
                self.assertTrue(path.endswith("." + fmt), path)
                self.assert_nothing_left()
                info = probe(path)
                [track] = audio_streams(info)
                self.assertEqual(track["codec_name"], codec)

                rate, samples = decode(path)
                self.assertGreater(len(samples) / rate, seconds - 2.5)
                parts = windows(rate, samples)
                self.assertTrue(parts)
                levels = [rms(w) for w in parts]
                for i, w in enumerate(parts):
                    # Present in every second, at an even level, and it is what is heard.
                    self.assertGreater(levels[i], 0.01, (i, levels))
                    self.assertGreater(levels[i], 0.5 * max(levels), (i, levels))
                    shares = [share(w, f) for f in freqs]
                    self.assertGreater(sum(shares), 0.8, (i, freqs, shares))
                    for s in shares:
                        self.assertGreater(s, 0.15, (i, freqs, shares))

                if name == "both":
                    self.assertEqual(track["channels"], 2)
                    log = self.ffmpeg_log()
                    self.assertIn("amix", log)
                    # The encoder spends less than it is given on two steady tones (128k
                    # measured once against 192k asked), so the rate asked for is read from
                    # what FFmpeg reports for the recording's output.
                    self.assertEqual(output_audio_kbps(log), 192, log[-3000:])
                elif name == "system":
                    bit_rate = 8 * packet_bytes(path) / (len(samples) / rate)
                    self.assertLess(abs(bit_rate - 128000), 30000, bit_rate)

    def test_silence_is_continuous_and_as_long_as_the_video(self):
        path = self.record(5, audioSystem=True, codec="mpeg4")
        info = probe(path)
        audio, video = stream_duration(info, "audio"), stream_duration(info, "video")
        # The video may run a little longer: its first frame is grabbed before FFmpeg opens
        # the audio pipe (tens of ms), and after "q" the pipe ends at once while FFmpeg reads
        # its keyboard only every 100 ms and goes on grabbing until then. Silence missing
        # while the sink's monitor warms up (0.4 s and more) or padded on top of late data
        # falls outside these bounds.
        self.assertGreater(video - audio, -0.1, (audio, video))
        self.assertLess(video - audio, 0.35, (audio, video))
        rate, samples = decode(path)
        self.assertLess(abs(len(samples) / rate - audio), 0.1)
        self.assertEqual(max(abs(x) for x in samples), 0.0)

    def test_tone_ending_just_before_the_stop_is_whole(self):
        """libx264 with look-ahead holds over a second of video when the stop comes, and
        FFmpeg drops the audio it has not written by then: the stop must first let it write
        out what it captured, or the last words before the stop are lost. A tone of known
        length is played into the sink (the server plays every sample, however late a busy
        machine delivers them) and the stop follows the moment it has been played; all of
        it must be in the file. Its loud stretches are added up, so gaps a loaded machine
        may put into the playback do not count against it. A stop that drops what the
        encoder held loses about a second of it."""
        rate, length = 48000, 1.5
        wav = os.path.join(self.out, "tone.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(rate)
            w.writeframes(array.array("h", (int(16000 * math.sin(2 * math.pi * 440 * i / rate))
                                             for i in range(int(length * rate)))).tobytes())
        # "medium" is libx264's fast preset: a look-ahead of about a second, cheap enough
        # to keep up on a busy machine.
        self.start(codec="h264", quality="medium", audioSystem=True)
        time.sleep(1.5)
        subprocess.run(["paplay", "-d", SINK, wav], check=True, timeout=60)
        path = self.stop()
        rate, samples = decode(path)
        step = rate // 100
        loud = sum(1 for i in range(0, len(samples) - step, step)
                   if rms(samples[i:i + step]) > 0.1)
        # 10 ms steps: each end of the tone may fall into a step that is only partly loud,
        # and the AAC encoder smears both edges by a frame (21 ms) at most.
        self.assertGreater(loud / 100, length - 0.08, f"{loud / 100:.2f} s of a {length} s tone")
        self.assertLess(loud / 100, length + 0.08, f"{loud / 100:.2f} s of a {length} s tone")

    def test_file_ends_at_the_stop(self):
        """The encoders that hold video back for look-ahead (libx264 at "high", libx265 at
        "medium") must not make FFmpeg run on past the stop: it used to be let go on until
        its sound had caught up, grabbing and encoding over a second more picture, only for
        the join to cut it off again. Both FFmpeg's own output (its last statistics) and the
        finished file's picture and sound must end at the stop, where the file is measured
        from its first frame (FFmpeg's input 0 start) to the stop's request."""
        mic = {"audioMic": True, "micDevice": MIC}
        cases = [("h264 high, system sound", {"codec": "h264", "quality": "high"}, "mp4"),
                 ("h265 medium, system sound and microphone",
                  dict(mic, codec="h265", quality="medium"), "mkv")]
        for name, over, fmt in cases:
            with self.subTest(name), tone(440):
                self.start(format=fmt, audioSystem=True, **over)
                time.sleep(3)
                clicked = time.time()
                path = self.stop()
                log = self.ffmpeg_log()
                [start] = re.findall(r"Input #0,.*?start: ([0-9.]+),", log, re.S)
                at = clicked - float(start)
                h, m, sec = re.findall(r"time=(\d+):(\d+):(\d+\.\d+)", log)[-1]
                written = int(h) * 3600 + int(m) * 60 + float(sec)
                self.assertLess(written - at, 0.3, f"FFmpeg wrote {written:.2f} s, stop at {at:.2f} s")
                for kind, end in packet_ends(path).items():
                    self.assertLess(abs(end - at), 0.3, f"{kind} ends at {end:.2f} s, stop at {at:.2f} s")

    def test_sound_is_in_step_with_the_picture(self):
        """A beep and a flash at the same instant must come out of the file together. The
        system sound's track used to start when FFmpeg opened its pipe, after grabbing its
        first frames, and a busy machine's late sound was written after the silence that
        had covered for it: the sound came up to 0.3 s early at the start and drifted
        seconds late under load. FFmpeg's own microphone input starts its track at its first
        packet and loses whatever a slow-starting source leaves out: 0.1 to 1.4 s early.
        Beyond 45 ms people notice; the bound here leaves room for a busy machine
        (tests/e2e/avsync.py says how it is measured). The microphone here is a sink of its
        own, remapped, so that only the beeps are in it."""
        sink, name = "ekr_sync_mic_sink", "Mikrofon_synchronizacji"
        modules = [pactl("load-module", "module-null-sink", f"sink_name={sink}"),
                   pactl("load-module", "module-remap-source", f"master={sink}.monitor",
                         "source_name=ekr_sync_mic",
                         f"source_properties=device.description={name}")]
        cases = [("system", None, {"audioSystem": True}),
                 ("microphone", sink, {"audioMic": True, "micDevice": name})]
        try:
            for what, beep_sink, over in cases:
                with self.subTest(what):
                    painter, beeper = Painter(), Beeper(beep_sink)
                    try:
                        self.start(codec="mpeg4", fps=30, **over)
                        began, played = time.monotonic(), []
                        for mark in (3.0, 6.0):
                            time.sleep(max(0.0, began + mark - time.monotonic()))
                            played.append(event(painter, beeper))
                        time.sleep(1.5)
                        path = self.stop()
                    finally:
                        beeper.close()
                        painter.close()
                    rows, seen_v, seen_a = sync_errors(path, 30, played)
                    self.assertEqual(len(rows), len(played), (seen_v, seen_a))
                    for at, error_ms in rows:
                        self.assertLess(abs(error_ms), 150, rows)
        finally:
            for m in reversed(modules):
                pactl("unload-module", m)

    def test_picture_moves_from_the_first_second(self):
        """The picture must not stand still while FFmpeg opens the audio inputs. The screen
        changes every 50 ms; the longest stretch of identical frames at the start of a
        recording with sound may only be a little longer than without sound (FFmpeg's own
        start, slower on a busy machine). Probing the raw audio input used to freeze the
        picture for over a second; the microphone is read like the system sound."""
        with animated_screen():
            silent = longest_still_start(self.record(3, codec="mpeg4"), 2.0)
        for what, over in [("system", {"audioSystem": True}),
                           ("microphone", {"audioMic": True, "micDevice": MIC})]:
            with self.subTest(what), animated_screen():
                still = longest_still_start(self.record(3, codec="mpeg4", **over), 2.0)
                self.assertLess(still, silent + 0.3, (still, silent))

    def test_stale_device_is_refused_and_nothing_runs(self):
        module = pactl("load-module", "module-null-sink", "sink_name=ekr_stale")
        try:
            ok, devices = self.s.invoke("list_audio_devices")
            self.assertIn("ekr_stale", [d["id"] for d in devices["system"]])
        finally:
            pactl("unload-module", module)
        threads = thread_count(self.s.proc.pid)
        ok, text = self.s.invoke("start_recording", {"config": config(
            self.out, audioSystem=True, audioDevice="ekr_stale", codec="mpeg4")})
        self.assertFalse(ok)
        self.assertTrue(text.startswith(START_ERROR), text)
        self.assertIn("ekr_stale", text[len(START_ERROR):])
        self.assert_nothing_left()
        self.assertEqual(thread_count(self.s.proc.pid), threads)
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(self.s.invoke("stop_recording"), (False, "Nie trwa nagrywanie"))


def desktop_pulse():
    """(pid, argv, environment) of the test desktop's PulseAudio server."""
    socket = os.environ["PULSE_SERVER"].removeprefix("unix:")
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
            if not argv or os.path.basename(argv[0]) != "pulseaudio":
                continue
            if not any(socket in a for a in argv):
                continue
            with open(f"/proc/{d}/environ", "rb") as f:
                env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
            return int(d), argv, env
        except OSError:
            continue
    return None


def wait_until(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def pulse_up():
    return subprocess.run(["pactl", "info"], capture_output=True).returncode == 0


def restart_pulse():
    """Kills the desktop's PulseAudio and starts an identical one on the same socket, with the
    microphone that with-desktop sets up. scripts/with-desktop only knows the first server, so
    a watchdog ends the new one once the desktop's folder is gone."""
    pid, argv, env = desktop_pulse()
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10)
    watchdog = ('("$@" & pa=$!; while [ -d "$EKR_DESKTOP_DIR" ] && kill -0 $pa 2>/dev/null; '
                'do sleep 1; done; kill $pa 2>/dev/null) &')
    env = dict(env, EKR_DESKTOP_DIR=os.environ["EKR_DESKTOP_DIR"])
    subprocess.run(["sh", "-c", watchdog, "watchdog", *argv], env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, start_new_session=True)
    if not wait_until(pulse_up, 10):
        raise RuntimeError("PulseAudio did not come back")
    pactl("set-default-sink", SINK)
    pactl("load-module", "module-null-sink", "sink_name=ekr_mic_feed", "rate=48000")
    pactl("load-module", "module-sine", "sink=ekr_mic_feed", "frequency=880")
    pactl("load-module", "module-remap-source", "master=ekr_mic_feed.monitor",
          "source_name=ekr_mic", f"source_properties=device.description={MIC}")


@unittest.skipUnless(os.environ.get("EKR_DESKTOP_DIR") and os.environ.get("PULSE_SERVER"),
                     "needs scripts/with-desktop")
class AudioServerRestartTest(AudioCase):
    def test_recording_survives_the_audio_server_restarting(self):
        with tone(440):
            path = self.start(audioSystem=True, codec="mpeg4")
            time.sleep(3)
        restart_pulse()
        with tone(440):
            time.sleep(3)
            self.assertIsNone(self.s.proc.poll())
            stopped = self.stop()
        self.assertEqual(stopped, path)
        self.assertIsNone(self.s.proc.poll())
        self.assert_nothing_left()
        self.assertIn("audio::capture: połączenie zakończone (sound read error)",
                      self.s.app_log())

        # The file keeps its full video and the tone from before the restart: the capture
        # lost its server and FFmpeg's audio input ended there.
        info = probe(path)
        video, audio = stream_duration(info, "video"), stream_duration(info, "audio")
        print(f"\nafter a server restart: video {video:.2f} s, audio {audio:.2f} s",
              flush=True)
        self.assertGreater(video, 5)
        self.assertGreater(audio, 3)
        rate, samples = decode(path)
        self.assertGreater(share(last_second(rate, samples), 440), 0.8)

        # The new server is used by the next recording.
        with tone(440):
            path = self.record(4, audioSystem=True, codec="mpeg4")
        rate, samples = decode(path)
        self.assertGreater(share(last_second(rate, samples), 440), 0.8)


class HungAudioServerTest(unittest.TestCase):
    """A sound server that takes every connection and then never answers (hung, or stopped
    with SIGSTOP): a listening socket nobody serves, since a real server cannot be made to
    do this on demand. Every command still answers, a start that needs the server says why,
    and nothing is left running."""

    LIMIT = 8  # seconds: two of the server's 3 s time limits, and some room

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ekr-hung-")
        path = os.path.join(self.dir, "native")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.s = Server(env={"PULSE_SERVER": "unix:" + path})
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)

    def tearDown(self):
        self.s.close()
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def timed(self, command, args=None):
        began = time.monotonic()
        answer = self.s.invoke(command, args)
        return answer, time.monotonic() - began

    def test_every_command_answers_and_a_start_needing_the_server_says_why(self):
        mic = {"audioMic": True, "micDevice": MIC}
        cases = [
            # (name, settings, text the start fails with)
            ("system sound", {"audioSystem": True}, START_ERROR + "serwer dźwięku nie odpowiada"),
            ("microphone", mic,
             "Nie można uruchomić nagrywania z mikrofonu: serwer dźwięku nie odpowiada"),
        ]
        (ok, devices), took = self.timed("list_audio_devices")
        self.assertTrue(ok, devices)
        self.assertLess(took, self.LIMIT)
        for name, over, text in cases:
            with self.subTest(name):
                cfg = config(self.out, codec="mpeg4", resolution="720p", **over)
                (ok, answer), took = self.timed("start_recording", {"config": cfg})
                self.assertLess(took, self.LIMIT)
                self.assertEqual((ok, answer), (False, text))
                self.assertEqual(children(self.s.proc.pid), [])
                self.assertEqual(os.listdir(self.out), [])
                (ok, answer), took = self.timed("stop_recording")
                self.assertEqual((ok, answer), (False, "Nie trwa nagrywanie"))
        # Without sound the server is not needed at all.
        (ok, answer), took = self.timed("start_recording",
                                        {"config": config(self.out, codec="mpeg4")})
        self.assertTrue(ok, answer)
        (ok, answer), took = self.timed("stop_recording")
        self.assertTrue(ok, answer)
        self.assertLess(took, self.LIMIT)


if __name__ == "__main__":
    unittest.main()
