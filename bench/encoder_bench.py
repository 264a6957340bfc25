#!/usr/bin/env python3
"""Whether each encoder keeps up with live capture: every codec x quality at 1080p30 and
720p30, through a real `ekranolog serve` (run inside scripts/with-desktop with a 1920x1080
screen, which bench/run.sh does).

The recorder (serve and the FFmpeg it starts) runs on --cores only, to stand for a small
machine; the screen shows a moving test pattern over its whole area (with --grain it
changes all over every frame; the picture of tests/e2e/test_encoder_pace.py, played on the
other cores) and a tone plays into the default sink, recorded as system sound. Each case is
recorded at rest and with a busy loop on the same cores.

Per recording: distinct frames in the file (repeats left out) against the frames its
length asks for (length: from the
start's answer to the stop's call), the sound track against that length, FFmpeg's speed and
repeated/dropped frames, how long the stop took and whether it carried a warning.

Usage: encoder_bench.py [--seconds 8] [--cores 0,1] [--codecs h264,h265,vp9,mpeg4]
                        [--qualities low,medium,high] [--sizes 1080p,720p] [--load idle,busy]
                        [--grain]"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, config  # noqa: E402
from test_encoder_pace import moving_picture  # noqa: E402

FORMATS = {"h264": "mp4", "h265": "mkv", "vp9": "webm", "mpeg4": "mp4"}


def stream_ends(path):
    """Per stream type: (packets, end time in seconds) read from the packets themselves
    (WebM keeps no stream duration)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "packet=stream_index,pts_time,duration_time:stream=index,codec_type",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
    found = {}
    for p in info.get("packets", []):
        kind = kinds[p["stream_index"]]
        try:
            end = float(p["pts_time"]) + float(p.get("duration_time") or 0)
        except (KeyError, ValueError):
            continue
        n, first, last = found.get(kind, (0, end, end))
        found[kind] = (n + 1, min(first, float(p["pts_time"])), max(last, end))
    return {k: (n, last - first) for k, (n, first, last) in found.items()}


def last_stats(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    lines = [line for line in re.split(r"[\r\n]", text) if "frame=" in line and "speed=" in line]
    if not lines:
        return {}
    fields = dict(re.findall(r"(\w+)=\s*(\S+)", lines[-1]))
    return fields


def busy_loop(cores):
    return subprocess.Popen([sys.executable, "-c", "while True: pass"],
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--codecs", default="h264,h265,vp9,mpeg4")
    ap.add_argument("--qualities", default="low,medium,high")
    ap.add_argument("--sizes", default="1080p,720p")
    ap.add_argument("--load", default="idle,busy")
    ap.add_argument("--grain", action="store_true",
                    help="a picture that changes all over every frame (the hardest case)")
    a = ap.parse_args()
    cores = {int(c) for c in a.cores.split(",")}
    others = set(range(os.cpu_count() or 1)) - cores or cores

    out = tempfile.mkdtemp(prefix="ekr-enc-bench-")
    screen = moving_picture(others, a.grain)
    screen.__enter__()
    tone = subprocess.run(["pactl", "load-module", "module-sine", "frequency=440"],
                          capture_output=True, text=True).stdout.strip()
    s = Server(preexec_fn=lambda: os.sched_setaffinity(0, cores))
    rows = []
    try:
        for load in a.load.split(","):
            for size in a.sizes.split(","):
                for codec in a.codecs.split(","):
                    for quality in a.qualities.split(","):
                        hog = busy_loop(cores) if load == "busy" else None
                        try:
                            ok, started = s.invoke("start_recording", {"config": config(
                                out, format=FORMATS[codec], codec=codec, quality=quality,
                                resolution=size, fps=30, audioSystem=True)})
                            if not ok:
                                raise RuntimeError(started)
                            t0 = time.monotonic()
                            time.sleep(a.seconds)
                            t1 = time.monotonic()
                            ok, stopped = s.invoke("stop_recording")
                            t2 = time.monotonic()
                        finally:
                            if hog:
                                hog.kill()
                                hog.wait()
                        if not ok:
                            raise RuntimeError(stopped)
                        length = t1 - t0
                        ends = stream_ends(stopped["path"])
                        # The picture runs on while the stop lets the encoder catch up: the
                        # frames are judged against the file's picture, the sound against
                        # what was played up to the stop's call.
                        frames, picture = ends.get("video", (0, 0))
                        sound = ends.get("audio", (0, 0))[1]
                        st = last_stats(os.path.join(s.log_dir, "ffmpeg.log"))
                        speed = float(st.get("speed", "0x").rstrip("x") or 0)
                        # At a constant frame rate FFmpeg fills what it missed with repeats.
                        distinct = frames - int(st.get("dup", 0))
                        row = (load, size, codec, quality, distinct / (30 * max(picture, length)),
                               min(sound, length) / length,
                               speed, int(st.get("dup", 0)), int(st.get("drop", 0)), t2 - t1,
                               "warning" in stopped)
                        rows.append(row)
                        print("  {} {} {} {}: frames {:.0%}, sound {:.0%}, speed {:.2f}, "
                              "dup {} drop {}, stop {:.1f} s, warned {}".format(*row), flush=True)
                        os.remove(stopped["path"])
    finally:
        s.close()
        screen.__exit__(None, None, None)
        if tone:
            subprocess.run(["pactl", "unload-module", tone])
        shutil.rmtree(out, ignore_errors=True)
    print()
    print(f"Recorder on cores {a.cores}, {a.seconds:.0f} s recordings, 30 fps, moving picture "
          f"over the 1920x1080 screen{' with grain' if a.grain else ''}, system sound")
    print("| load | size | codec | quality | frames kept | sound kept | FFmpeg speed | dup | drop "
          "| stop | warned |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| {} | {} | {} | {} | {:.0%} | {:.0%} | {:.2f}x | {} | {} | {:.1f} s | {} |".format(
            *r[:10], "yes" if r[10] else "no"))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
