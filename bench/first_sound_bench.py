#!/usr/bin/env python3
"""The start of a recording made through a real `ekranolog serve` (run inside
scripts/with-desktop, which bench/run.sh does), with sources that already sound.

How soon a sound reaches a new recording stream is the sound server's doing as much as the
recorder's. PulseAudio's null sink renders as far ahead as the lowest latency its players and
readers ask, and a new monitor stream gets nothing until the next rendered block; idle, it
renders two seconds of silence ahead, which a new player's first sound waits out too (a sound
card's sink is suspended while idle and starts afresh with the player, so the bench suspends
the sink while the player connects). PipeWire (`--pipewire`) renders in short quanta whatever
a player asks. The rows:

  none            no sound: the baseline of the first frame.
  system-20       system sound: a 440 Hz tone played into the default sink by `pacat
                  --latency-msec=20` (what a browser or a call asks), for a second before the
                  click.
  system-200      the same from a player asking 200 ms (a media player's larger buffer).
  system-default  the same from `pacat` asking nothing: the server's default, 2 s.
  system-module   the same from PulseAudio's `module-sine` (asks nothing) on the sink as it
                  is, never suspended: the condition this bench used to measure.
  mic-streaming   a microphone that streams as a sound card's input does: an 880 Hz tone
                  played at 20 ms into a sink of its own, whose monitor is remapped as a
                  source ("Mikrofon_strumieniowy").
  mic-desktop     the test desktop's "Wirtualny_mikrofon" (scripts/with-desktop: `module-sine`
                  into a sink of its own, 2 s blocks until a reader asks less).

Per container (MP4 and MKV with H.264, WebM with VP9), runs alternate between the rows.
Figures:
  first frame  the picture's first frame (FFmpeg's input 0 start, wall clock) after the click
               (the start_recording request); "ratio" against "none" in the same run.
  silence      how much of the file's sound track, from the picture's first frame on, is
               silence before the tone: the tone's first sample over a tenth of its level;
               and the RMS of the first 50 ms and the first 250 ms against the steady level.

Usage: first_sound_bench.py [--runs 3] [--seconds 3] [--formats mp4,mkv,webm]
                            [--rows none,system-20,...] [--pipewire]
--pipewire runs a private PipeWire with WirePlumber and its PulseAudio server
(`pipewire-pulse`, installed by `scripts/setup --bench`) with a null sink of the same name,
and points the recorder and the players at it; its rows leave out what needs PulseAudio's
own modules."""
import argparse
import array
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, config  # noqa: E402

SINK = "ekr_null"
DESKTOP_MIC = "Wirtualny_mikrofon"
STREAMING_MIC = "Mikrofon_strumieniowy"
RATE = 48000
CODECS = {"mp4": "h264", "mkv": "h264", "webm": "vp9"}
# name: (config, the system tone's player: None, "module", "default" or its latency in ms)
ROWS = {
    "none": ({}, None),
    "system-20": ({"audioSystem": True}, 20),
    "system-200": ({"audioSystem": True}, 200),
    "system-default": ({"audioSystem": True}, "default"),
    "system-module": ({"audioSystem": True}, "module"),
    "mic-streaming": ({"audioMic": True, "micDevice": STREAMING_MIC}, None),
    "mic-desktop": ({"audioMic": True, "micDevice": DESKTOP_MIC}, None),
}
PIPEWIRE_ROWS = ["none", "system-20", "system-200", "system-default", "mic-streaming"]
# The null sink is suspended while a player connects (PulseAudio only; PipeWire suspends an
# idle sink itself).
FRESH_SINK = True


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


class Tone:
    """A sine played into `sink` by pacat asking `latency_ms`, until closed."""

    def __init__(self, sink, freq, latency_ms=None, fresh_sink=False):
        # A sink that played nothing is suspended on a real system (PulseAudio's
        # module-suspend-on-idle) and starts afresh with the player. The test desktop's null
        # sink never suspends: idle, it renders two seconds of silence ahead, which a new
        # player's first sound waits out. So the player connects to the suspended sink, which
        # then resumes with it.
        fresh_sink = fresh_sink and FRESH_SINK
        if fresh_sink:
            pactl("suspend-sink", sink, "1")
        self.gen = subprocess.Popen(
            ["sox", "-q", "-n", "-t", "raw", "-r", str(RATE), "-c", "2", "-b", "16", "-e",
             "signed", "-", "synth", "sine", str(freq), "vol", "0.5"], stdout=subprocess.PIPE)
        self.play = subprocess.Popen(
            ["pacat", "-d", sink, "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
             f"--client-name=tone{freq}"] +
            ([f"--latency-msec={latency_ms}"] if latency_ms else []), stdin=self.gen.stdout)
        self.gen.stdout.close()
        if fresh_sink:
            deadline = time.monotonic() + 5
            while f"tone{freq}" not in pactl("list", "sink-inputs"):
                if time.monotonic() > deadline:
                    raise RuntimeError("the tone's player did not connect")
                time.sleep(0.02)
            pactl("suspend-sink", sink, "0")

    def close(self):
        for p in (self.play, self.gen):
            p.kill()
            p.wait()


class ModuleTone:
    """PulseAudio's own sine player, which asks no latency."""

    def __init__(self, sink, freq):
        self.module = pactl("load-module", "module-sine", f"sink={sink}", f"frequency={freq}")

    def close(self):
        pactl("unload-module", self.module)


class PipeWire:
    """A private PipeWire, WirePlumber and pipewire-pulse on a session bus of their own, with
    the null sink `SINK` as the default; PULSE_SERVER points at it until closed."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ekr-pw-")
        run_dir = os.path.join(self.dir, "run")
        os.mkdir(run_dir, 0o700)
        bus = os.path.join(self.dir, "bus")
        self.env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=run_dir,
                        DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus}")
        self.old_server = os.environ.get("PULSE_SERVER")
        self.procs = []
        try:
            self.start(bus, run_dir)
        except BaseException:
            self.close()
            raise

    def start(self, bus, run_dir):
        self.spawn(["dbus-daemon", "--session", f"--address=unix:path={bus}", "--nofork",
                    "--nopidfile"])
        self.wait(lambda: os.path.exists(bus), "the session bus")
        self.spawn(["pipewire"])
        self.wait(lambda: os.path.exists(os.path.join(run_dir, "pipewire-0")), "PipeWire")
        self.spawn(["wireplumber"])
        self.spawn(["pipewire-pulse"])
        os.environ["PULSE_SERVER"] = "unix:" + os.path.join(run_dir, "pulse", "native")
        self.wait(lambda: subprocess.run(["pactl", "info"], capture_output=True).returncode == 0,
                  "pipewire-pulse")
        pactl("load-module", "module-null-sink", f"sink_name={SINK}",
              "sink_properties=device.description=Wirtualne_wyjscie")
        self.wait(lambda: SINK in pactl("list", "short", "sinks"), "the null sink")
        pactl("set-default-sink", SINK)

    def spawn(self, argv):
        self.procs.append(subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    @staticmethod
    def wait(pred, what):
        deadline = time.monotonic() + 10
        while not pred():
            if time.monotonic() > deadline:
                raise RuntimeError(f"{what} did not come up")
            time.sleep(0.1)

    def close(self):
        if self.old_server is None:
            os.environ.pop("PULSE_SERVER", None)
        else:
            os.environ["PULSE_SERVER"] = self.old_server
        for p in reversed(self.procs):
            p.terminate()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def streaming_mic():
    """Loads the streaming microphone; returns what closes it again."""
    modules = [pactl("load-module", "module-null-sink", "sink_name=ekr_bench_mic_feed",
                     f"rate={RATE}")]
    tone = Tone("ekr_bench_mic_feed", 880, 20, fresh_sink=True)
    modules.append(pactl("load-module", "module-remap-source",
                         "master=ekr_bench_mic_feed.monitor", "source_name=ekr_bench_mic",
                         f"source_properties=device.description={STREAMING_MIC}"))

    def close():
        tone.close()
        for m in reversed(modules):
            pactl("unload-module", m)
    return close


def player_latency():
    """How far behind the sink's output the tone's player is (its "Sink Latency"), ms; None
    without a player on the default sink."""
    out = pactl("list", "sink-inputs")
    for block in out.split("Sink Input #")[1:]:
        if "tone440" in block or "sine.hz = \"440\"" in block:
            if f"Sink: {sink_index()}" in block:
                m = re.search(r"Sink Latency: (\d+) usec", block)
                return int(m.group(1)) / 1000 if m else None
    return None


def sink_index():
    return next(line.split()[0] for line in pactl("list", "short", "sinks").splitlines()
                if line.split()[1] == SINK)


def stream_starts(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,start_time,sample_rate", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"]


def decode(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1",
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    return samples


def rms(window):
    return (sum(x * x for x in window) / len(window)) ** 0.5 if window else 0.0


def leading_silence(path):
    """Seconds of silence from the picture's first frame to the tone, and the RMS of the
    first 50 ms and 250 ms as shares of the level of the track's middle."""
    streams = stream_starts(path)
    video = next(s for s in streams if s["codec_type"] == "video")
    audio = next(s for s in streams if s["codec_type"] == "audio")
    rate = int(audio["sample_rate"])
    samples = decode(path)
    # The track's own start may lie after the picture's (nothing before it): that is silence
    # too, and it is part of the first windows.
    offset = float(audio["start_time"]) - float(video["start_time"])
    if offset >= 0:
        track = [0.0] * round(offset * rate) + list(samples[:rate])
    else:
        track = list(samples[round(-offset * rate):][:rate])
    mid = len(samples) // 2
    level = rms(samples[mid - rate // 4:mid + rate // 4])
    first = next((i for i, x in enumerate(samples) if abs(x) > 0.1 * level * 1.41), len(samples))
    share = (lambda w: rms(w) / level) if level else (lambda w: 0.0)
    # A track that starts before the picture (Opus's priming) holds sound from before the
    # first frame: no silence.
    return max(0.0, offset + first / rate), share(track[:rate // 20]), share(track[:rate // 4])


def first_frame(log_path, clicked):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    starts = re.findall(r"Input #0,.*?start: ([0-9.]+),", log, re.S)
    return float(starts[-1]) - clicked if starts else float("nan")


def run(s, out, row, fmt, seconds):
    over, player = ROWS[row]
    cfg = config(out, format=fmt, codec=CODECS[fmt], resolution="720p", quality="low", **over)
    tone = None
    if player == "module":
        tone = ModuleTone(SINK, 440)
    elif player is not None:
        tone = Tone(SINK, 440, None if player == "default" else player, fresh_sink=True)
    try:
        if tone:
            time.sleep(1.0)
        heard = player_latency()
        clicked = time.time()
        ok, started = s.invoke("start_recording", {"config": cfg})
        assert ok, started
        time.sleep(seconds)
        ok, stopped = s.invoke("stop_recording")
        assert ok, stopped
    finally:
        if tone:
            tone.close()
    frame = first_frame(os.path.join(s.log_dir, "ffmpeg.log"), clicked)
    silence = leading_silence(stopped["path"]) if row != "none" else None
    os.unlink(stopped["path"])
    return frame, silence, heard


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--formats", default="mp4,mkv,webm")
    ap.add_argument("--rows")
    ap.add_argument("--pipewire", action="store_true")
    a = ap.parse_args()
    formats = a.formats.split(",")
    rows = a.rows.split(",") if a.rows else PIPEWIRE_ROWS if a.pipewire else list(ROWS)
    global FRESH_SINK
    FRESH_SINK = not a.pipewire
    pipewire = PipeWire() if a.pipewire else None
    out = tempfile.mkdtemp(prefix="ekr-first-")
    close_mic = streaming_mic()
    s = Server()
    frames = {(f, r): [] for f in formats for r in rows}
    silences = {(f, r): [] for f in formats for r in rows if r != "none"}
    behind = {r: [] for r in rows}
    try:
        # The server's first recording pays for what later ones find ready.
        run(s, out, "none", formats[0], 1)
        for _ in range(a.runs):
            for fmt in formats:
                for row in rows:
                    frame, silence, heard = run(s, out, row, fmt, a.seconds)
                    frames[(fmt, row)].append(frame)
                    if silence:
                        silences[(fmt, row)].append(silence)
                    if heard is not None:
                        behind[row].append(heard)
    finally:
        s.close()
        close_mic()
        if pipewire:
            pipewire.close()
        shutil.rmtree(out, ignore_errors=True)
    print(f"\nsound server: {'PipeWire 0.3 (pipewire-pulse)' if a.pipewire else 'PulseAudio'}")
    print(f"\nfirst frame after the click, s ({a.runs} runs; goal: level with no sound "
          f"+0.05 s)")
    for fmt in formats:
        base = statistics.median(frames[(fmt, "none")]) if "none" in rows else None
        for row in rows:
            values = frames[(fmt, row)]
            med = statistics.median(values)
            rel = f"  ratio {med / base:.2f}  (+{med - base:.3f})" if base else ""
            print(f"  {fmt:<5} {row:<14} median {med:.3f}  range {min(values):.3f}.."
                  f"{max(values):.3f}{rel}")
    print("\nsilence before an already sounding source, from the picture's first frame, ms "
          "(goal <= 50); RMS of the first 50 ms and 250 ms / steady level (lowest of the runs)")
    for (fmt, row), values in silences.items():
        ms = [v[0] * 1000 for v in values]
        print(f"  {fmt:<5} {row:<14} median {statistics.median(ms):5.0f}  worst {max(ms):5.0f}"
              f"  best {min(ms):5.0f}   first 50 ms RMS {min(v[1] for v in values):.2f}"
              f"  first 250 ms RMS {min(v[2] for v in values):.2f}")
    print("\nthe tone's player at the click: how far its sound is behind the sink's output, ms "
          "(PulseAudio's sink latency of the stream; more than the player asked means the sink "
          "had rendered silence ahead)")
    for row, values in behind.items():
        if values:
            print(f"  {row:<14} median {statistics.median(values):6.0f}  worst {max(values):6.0f}")


if __name__ == "__main__":
    main()
