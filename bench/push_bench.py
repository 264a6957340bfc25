#!/usr/bin/env python3
"""Push LAN: glass-to-glass delay and the CPU the live stream costs, next to baselines
measured in the same run, on the virtual desktop (scripts/with-desktop).

Delay: a full-screen window turns from dark to bright (the instant the X server has drawn
it); a receiving FFmpeg on udp://127.0.0.1 decodes the stream and shrinks each frame to one
grey byte; the delay is until the first bright byte arrives. Baseline: an FFmpeg that grabs
the same screen with x11grab and shrinks it the same way, with no encoder and no network
(what capturing and reading back alone take). The receiver is a low-delay one (-fflags
nobuffer); a player such as VLC adds its own buffer on top (VLC's default is 1 s).

CPU: the recording FFmpeg's utime + stime over the seconds between the start's answer and
the stop call, as % of one core, with the push and without it (the same recording, same
moving picture), runs alternated. With the push the encoder also takes a key frame every
second and its low-latency tuning, which the file shares: that is part of what it costs.

Join: a receiver started while the stream runs, as a player started later, until its first
decoded picture (it waits for a key frame and the headers before it). It probes the stream
for 1 s (-analyzeduration 1M); with FFmpeg's default probe about 5 s more pass first.

Loopback only: nothing leaves this computer. Not part of the test suite.

Usage: push_bench.py [--flashes 10] [--joins 5] [--seconds 15] [--runs 2] [--codec h264]
                     [--fps 30]"""
import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from ekr import Painter, Server, children, cmdline, config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
BRIGHT = 80  # a window manager may keep the full-screen window to one of two monitors


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def free_udp_port():
    for _ in range(100):
        port = random.randrange(20000, 60000)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free UDP port")


class Levels:
    """Reads one grey byte a frame from an FFmpeg's standard output, with its arrival time."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.seen = []  # (monotonic, level)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            b = self.proc.stdout.read(1)
            if not b:
                return
            with self.lock:
                self.seen.append((time.monotonic(), b[0]))

    def first_after(self, t0, check, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                hit = next((t for t, v in self.seen if t >= t0 and check(v)), None)
            if hit is not None:
                return hit
            time.sleep(0.002)
        return None

    def close(self):
        # An FFmpeg waiting on a UDP input that went quiet does not always see SIGTERM.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


SHRINK = ["-vf", "scale=1:1:flags=area,format=gray", "-flush_packets", "1", "-f", "rawvideo",
          "-"]


def flash_delays(painter, levels, flashes):
    delays = []
    for _ in range(flashes):
        painter.paint(20)
        if levels.first_after(time.monotonic(), lambda v: v < 60, 10) is None:
            raise RuntimeError("the dark screen never arrived")
        time.sleep(0.7 + random.random() * 0.3)  # off the frame grid
        t0 = painter.paint(235)
        t1 = levels.first_after(t0, lambda v: v > BRIGHT, 10)
        if t1 is None:
            raise RuntimeError("the flash never arrived")
        delays.append(t1 - t0)
        time.sleep(0.3)
    return delays


def summary(name, delays):
    ms = sorted(d * 1000 for d in delays)
    p90 = ms[min(len(ms) - 1, int(round(0.9 * (len(ms) - 1))))]
    print(f"{name:34s} median {statistics.median(ms):6.0f} ms   p90 {p90:6.0f} ms   "
          f"max {ms[-1]:6.0f} ms   ({len(ms)} flashes)")
    return statistics.median(ms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--flashes", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--codec", default="h264")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--joins", type=int, default=5)
    a = ap.parse_args()

    server = Server()
    painter = Painter()
    out = tempfile.mkdtemp(prefix="ekr-push-bench-")
    display = os.environ["DISPLAY"]
    try:
        print(f"== glass-to-glass delay ({a.codec}, {a.fps} fps, whole desktop)")
        base = Levels(["ffmpeg", "-v", "error", "-f", "x11grab", "-framerate", str(a.fps),
                       "-draw_mouse", "0", "-i", display] + SHRINK)
        base_ms = summary("baseline: x11grab read back", flash_delays(painter, base, a.flashes))
        base.close()

        port = free_udp_port()
        rx = Levels(["ffmpeg", "-v", "error", "-fflags", "nobuffer", "-flags", "low_delay",
                     "-i", f"udp://127.0.0.1:{port}?fifo_size=1000000&overrun_nonfatal=1"]
                    + SHRINK)
        cfg = config(out, codec=a.codec, fps=a.fps, lanPush=True, lanTarget="127.0.0.1",
                     lanPort=port)
        ok, started = server.invoke("start_recording", {"config": cfg})
        assert ok, started
        # A late join waits for a key frame; the delay is measured once the picture runs.
        if rx.first_after(0, lambda v: True, 30) is None:
            raise RuntimeError("no picture from the stream")
        push_ms = summary("Push LAN: record, stream, decode",
                          flash_delays(painter, rx, a.flashes))
        rx.close()
        print(f"{'ratio push / baseline':34s} {push_ms / base_ms:6.2f}")

        # A receiver that joins a running stream, as a player started later does: from its
        # start to its first decoded picture, against the key-frame interval (1 s).
        joins = []
        for _ in range(a.joins):
            late = Levels(["ffmpeg", "-v", "error", "-analyzeduration", "1000000", "-i",
                           f"udp://127.0.0.1:{port}"] + SHRINK)
            t0 = time.monotonic()
            t1 = late.first_after(t0, lambda v: True, 30)
            late.close()
            if t1 is None:
                raise RuntimeError("a late receiver got no picture")
            joins.append(t1 - t0)
            time.sleep(random.random())
        join_ms = sorted(j * 1000 for j in joins)
        print(f"{'late receiver: first picture':34s} median {statistics.median(join_ms):6.0f} ms"
              f"   max {join_ms[-1]:6.0f} ms   ({len(joins)} joins)")
        print(f"{'ratio to the key-frame interval':34s} "
              f"{statistics.median(join_ms) / 1000:6.2f}")
        ok, stopped = server.invoke("stop_recording")
        assert ok, stopped

        print(f"== CPU of the recording FFmpeg ({a.codec}, {a.fps} fps, {a.seconds:.0f} s "
              f"measured, a moving picture)")
        picture = subprocess.Popen(
            ["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
             "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30"],
            env=dict(os.environ, SDL_AUDIODRIVER="dummy"), stdin=subprocess.DEVNULL)
        time.sleep(1.5)
        cpu = {"file only": [], "file + push": []}
        for _ in range(a.runs):
            for name, push in (("file only", False), ("file + push", True)):
                port = free_udp_port()
                sink = Levels(["ffmpeg", "-v", "error", "-i", f"udp://127.0.0.1:{port}",
                               "-f", "null", "-"]) if push else None
                cfg = config(out, codec=a.codec, fps=a.fps, lanPush=push,
                             lanTarget="127.0.0.1", lanPort=port)
                ok, started = server.invoke("start_recording", {"config": cfg})
                assert ok, started
                [pid] = [p for p in children(server.proc.pid, "ffmpeg")
                         if any(out in arg for arg in cmdline(p))]
                c0, t0 = cpu_seconds(pid), time.monotonic()
                time.sleep(a.seconds)
                c1, t1 = cpu_seconds(pid), time.monotonic()
                ok, stopped = server.invoke("stop_recording")
                assert ok, stopped
                if sink:
                    sink.close()
                cpu[name].append(100 * (c1 - c0) / (t1 - t0))
                for p in stopped["paths"]:
                    os.remove(p)
        picture.terminate()
        picture.wait()
        for name, values in cpu.items():
            print(f"{name:34s} {statistics.mean(values):6.1f} % of one core   "
                  f"(runs: {', '.join(f'{v:.1f}' for v in values)})")
        ratio = statistics.mean(cpu["file + push"]) / statistics.mean(cpu["file only"])
        print(f"{'ratio push / file only':34s} {ratio:6.2f}")
    finally:
        painter.close()
        server.close()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
