#!/usr/bin/env python3
"""Lip sync of a recording made through a real `ekranolog serve` (run inside
scripts/with-desktop, which bench/run.sh does).

While recording, the screen flashes white and a beep is played at known instants: at the
start, then every --every seconds, and shortly before the stop (how: tests/e2e/avsync.py).

Sources: "system" beeps into the default sink, recorded as system audio; "mic" beeps into
a sink of its own whose monitor is remapped into a microphone, recorded as the microphone.

Usage: sync_bench.py [--seconds 300] [--every 60] [--sources system,mic] [--codec h264]"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from avsync import Beeper, event, sync_errors  # noqa: E402
from ekr import Painter, Server, config  # noqa: E402

MIC_SINK = "ekr_sync_mic_sink"
MIC_NAME = "Bench_mikrofon"


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def record(s, out, source, seconds, every, codec, fps, flasher):
    over = {"codec": codec, "fps": fps, "resolution": "720p", "quality": "high"}
    if source == "system":
        over["audioSystem"] = True
        sink = None
    else:
        over.update(audioMic=True, micDevice=MIC_NAME)
        sink = MIC_SINK
    beeper = Beeper(sink)
    try:
        ok, r = s.invoke("start_recording", {"config": config(out, **over)})
        if not ok:
            raise RuntimeError(r)
        began = time.monotonic()
        played = []
        marks = [3.0] + [t for t in range(every, int(seconds) - 8, every)] + [seconds - 4.0]
        for m in marks:
            wait = began + m - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            played.append(event(flasher, beeper))
        time.sleep(max(0.0, began + seconds - time.monotonic()))
        ok, r = s.invoke("stop_recording")
        if not ok:
            raise RuntimeError(r)
    finally:
        beeper.close()
    path = r["path"]
    rows, seen_v, seen_a = sync_errors(path, fps, played)
    if len(rows) < len(played):
        print(f"  {source}: {len(played)} events, found {len(seen_v)} flashes and "
              f"{len(seen_a)} beeps, {len(rows)} paired: {seen_v} {seen_a}", flush=True)
    os.unlink(path)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--every", type=int, default=60)
    ap.add_argument("--sources", default="system,mic")
    ap.add_argument("--codec", default="h264")
    ap.add_argument("--fps", type=int, default=30)
    a = ap.parse_args()
    out = tempfile.mkdtemp(prefix="ekr-sync-")
    modules = [pactl("load-module", "module-null-sink", f"sink_name={MIC_SINK}"),
               pactl("load-module", "module-remap-source", f"master={MIC_SINK}.monitor",
                     "source_name=ekr_sync_mic",
                     f"source_properties=device.description={MIC_NAME}")]
    flasher = Painter()
    s = Server()
    results = {}
    try:
        for source in a.sources.split(","):
            results[source] = record(s, out, source, a.seconds, a.every, a.codec, a.fps,
                                     flasher)
    finally:
        s.close()
        flasher.close()
        for m in reversed(modules):
            pactl("unload-module", m)
        shutil.rmtree(out, ignore_errors=True)
    print(f"\nsound - picture, ms (positive: sound late), {a.codec} {a.fps} fps, "
          f"{a.seconds:g} s recording; goal |error| <= 45 ms")
    for source, rows in results.items():
        text = ", ".join(f"{e:+.0f} @ {v:.0f}s" for v, e in rows)
        worst = max((abs(e) for _, e in rows), default=float("nan"))
        print(f"  {source:<7} {text}   (worst {worst:.0f})")


if __name__ == "__main__":
    main()
