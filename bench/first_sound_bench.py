#!/usr/bin/env python3
"""The start of a recording made through a real `ekranolog serve` (run inside
scripts/with-desktop, which bench/run.sh does), with sources that already sound.

Per configuration, runs alternate:
  none      H.264, no sound: the baseline of the first frame.
  system    H.264 + system sound, a 440 Hz sine playing into the default sink for a second
            before the click.
  mic       H.264 + the test desktop's microphone (an 880 Hz sine that never stops).
Figures:
  first frame  the picture's first frame (FFmpeg's input 0 start, wall clock) after the click
               (the start_recording request); "ratio" against "none" in the same run.
  silence      how much of the file's sound track, from the picture's first frame on, is
               silence before the tone: the tone's first sample over a tenth of its level,
               and the RMS of the first four 250 ms windows against the steady level.

Usage: first_sound_bench.py [--runs 5] [--seconds 3] [--codec h264]"""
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
MIC = "Wirtualny_mikrofon"
CONFIGS = {
    "none": {},
    "system": {"audioSystem": True},
    "mic": {"audioMic": True, "micDevice": MIC},
}


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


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
    """Seconds of silence from the picture's first frame to the tone, and the first four
    250 ms windows' RMS as shares of the level of the track's middle."""
    streams = stream_starts(path)
    video = next(s for s in streams if s["codec_type"] == "video")
    audio = next(s for s in streams if s["codec_type"] == "audio")
    rate = int(audio["sample_rate"])
    samples = decode(path)
    # The track's own start may lie after the picture's (nothing before it): that is silence too.
    offset = float(audio["start_time"]) - float(video["start_time"])
    mid = len(samples) // 2
    level = rms(samples[mid - rate // 4:mid + rate // 4])
    first = next((i for i, x in enumerate(samples) if abs(x) > 0.1 * level * 1.41), len(samples))
    windows = [rms(samples[i * rate // 4:(i + 1) * rate // 4]) / level if level else 0.0
               for i in range(4)]
    return offset + first / rate, windows


def first_frame(log_path, clicked):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    starts = re.findall(r"Input #0,.*?start: ([0-9.]+),", log, re.S)
    return float(starts[-1]) - clicked if starts else float("nan")


def run(s, out, name, seconds, codec):
    cfg = config(out, codec=codec, resolution="720p", quality="low", **CONFIGS[name])
    module = pactl("load-module", "module-sine", f"sink={SINK}", "frequency=440") \
        if name == "system" else None
    try:
        if module:
            time.sleep(1.0)
        clicked = time.time()
        ok, started = s.invoke("start_recording", {"config": cfg})
        assert ok, started
        time.sleep(seconds)
        ok, stopped = s.invoke("stop_recording")
        assert ok, stopped
    finally:
        if module:
            pactl("unload-module", module)
    frame = first_frame(os.path.join(s.log_dir, "ffmpeg.log"), clicked)
    silence = leading_silence(stopped["path"]) if name != "none" else None
    os.unlink(stopped["path"])
    return frame, silence


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=3)
    ap.add_argument("--codec", default="h264")
    a = ap.parse_args()
    out = tempfile.mkdtemp(prefix="ekr-first-")
    s = Server()
    frames = {n: [] for n in CONFIGS}
    silences = {n: [] for n in CONFIGS if n != "none"}
    try:
        for _ in range(a.runs):
            for name in CONFIGS:
                frame, silence = run(s, out, name, a.seconds, a.codec)
                frames[name].append(frame)
                if silence:
                    silences[name].append(silence)
    finally:
        s.close()
        shutil.rmtree(out, ignore_errors=True)
    base = statistics.median(frames["none"])
    print(f"\nfirst frame after the click, s ({a.codec}, {a.runs} runs; goal: level with "
          f"no sound +0.05 s)")
    for name, values in frames.items():
        med = statistics.median(values)
        print(f"  {name:<7} median {med:.3f}  range {min(values):.3f}..{max(values):.3f}  "
              f"ratio {med / base:.2f}  (+{med - base:.3f})")
    print("\nsilence before an already sounding source, from the picture's first frame, ms "
          "(goal <= 50); first 250 ms windows' RMS / steady level")
    for name, values in silences.items():
        ms = [v[0] * 1000 for v in values]
        first_windows = [v[1][0] for v in values]
        print(f"  {name:<7} median {statistics.median(ms):.0f}  worst {max(ms):.0f}  "
              f"first window RMS min {min(first_windows):.2f}  "
              f"windows (last run) {', '.join(f'{w:.2f}' for w in values[-1][1])}")


if __name__ == "__main__":
    main()
