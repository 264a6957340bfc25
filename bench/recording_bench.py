#!/usr/bin/env python3
"""Recording benchmarks through a real `ekranolog serve` (run inside scripts/with-desktop):

  start   start latency from the call to the answer, split into the attempts that ended
          early (hardware encoders) and the final one, timed by watching the app log
  stop    stop latency of a 10 s 720p30 recording
  cpu     CPU time and peak memory of `ekranolog serve` during a 30 s recording next to
          FFmpeg's own CPU time, and that FFmpeg against the same arguments run directly
  drift   a long recording with system audio: |audio duration - video duration| and the
          CPU used by the audio threads (capture and keep-alive)

Usage: recording_bench.py [--only start,stop,cpu,drift] [--drift-seconds 300]
                          [--audio-device SINK]
Prints one line per figure: name, value, unit, target."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, config, probe  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
ROWS = []


def row(name, value, unit, target=""):
    ROWS.append((name, value, unit, target))
    print(f"  {name}: {value:.3f} {unit} {target}", flush=True)


def cpu_seconds(pid, tid=None):
    path = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    with open(path, encoding="utf-8", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def status_kb(pid, key):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat", encoding="utf-8", errors="replace") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(d))
            except OSError:
                pass
    return found


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def mean(xs):
    return sum(xs) / len(xs) if xs else float("nan")


class LogWatch:
    """Notes when each new line appears in the app log while a call runs (the log's own
    timestamps have whole seconds only)."""

    def __init__(self, path):
        self.path = path
        self.lines = []
        self._stop = threading.Event()
        self._offset = os.path.getsize(path) if os.path.exists(path) else 0
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        pending = b""
        while not self._stop.is_set():
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._offset)
                    chunk = f.read()
            except OSError:
                chunk = b""
            if chunk:
                now = time.monotonic()
                self._offset += len(chunk)
                pending += chunk
                *done, pending = pending.split(b"\n")
                self.lines += [(now, line.decode(errors="replace")) for line in done]
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        time.sleep(0.05)
        self._stop.set()
        self._thread.join()


class Bench:
    def __init__(self):
        self.out = tempfile.mkdtemp(prefix="ekr-bench-")
        self.s = Server()
        self.log = os.path.join(self.s.log_dir, "Ekranolog.log")

    def close(self):
        self.s.close()
        shutil.rmtree(self.out, ignore_errors=True)

    def start(self, **over):
        ok, r = self.s.invoke("start_recording", {"config": config(self.out, **over)})
        if not ok:
            raise RuntimeError(r)
        return r["path"]

    def stop(self):
        ok, r = self.s.invoke("stop_recording")
        if not ok:
            raise RuntimeError(r)
        return r["path"]

    def ffmpeg_pid(self):
        kids = children(self.s.proc.pid)
        if len(kids) != 1:
            raise RuntimeError(f"expected one FFmpeg, found {kids}")
        return kids[0]

    # (a)
    def start_latency(self, runs=3):
        failed, final, total = [], [], []
        for _ in range(runs):
            with LogWatch(self.log) as w:
                t0 = time.monotonic()
                self.start(resolution="720p")
                t1 = time.monotonic()
            warns = [t for t, line in w.lines if "niedostępny (" in line]
            last = warns[-1] if warns else t0
            failed.append(last - t0)
            final.append(t1 - last)
            total.append(t1 - t0)
            time.sleep(1)
            self.stop()
        print(f"  ({len(warns)} attempts ended early per start)")
        row("start h264: attempts that ended early (3 hw encoders)", mean(failed), "s")
        row("start h264: per early-ended attempt", mean(failed) / max(len(warns), 1), "s")
        row("start h264: final attempt (libx264) to answer", mean(final), "s")
        row("start h264: call to answer", mean(total), "s")
        t = []
        for _ in range(runs):
            t0 = time.monotonic()
            self.start(codec="mpeg4", resolution="720p")
            t.append(time.monotonic() - t0)
            time.sleep(1)
            self.stop()
        row("start mpeg4 (one candidate): call to answer", mean(t), "s")

    # (b)
    def stop_latency(self, runs=3):
        def timed(**over):
            self.start(resolution="720p", fps=30, **over)
            time.sleep(10)
            t0 = time.monotonic()
            self.stop()
            return time.monotonic() - t0
        # Alternated, so that both see the same machine.
        plain, sound = [], []
        for _ in range(runs):
            plain.append(timed())
            sound.append(timed(audioSystem=True))
        row("stop of a 10 s 720p30 h264 recording", mean(plain), "s", f"(max {max(plain):.3f})")
        # With sound the stop first lets the encoder write out what it holds (look-ahead).
        row("  the same with system audio", mean(sound), "s", f"(max {max(sound):.3f})")
        row("  ratio with / without sound", mean(sound) / mean(plain), "")

    # (c) and (d)
    def cpu(self, seconds=30):
        me = self.s.proc.pid
        path = self.start()
        ff = self.ffmpeg_pid()
        args = cmdline(ff)
        c0, f0, w0 = cpu_seconds(me), cpu_seconds(ff), time.monotonic()
        rss_max = 0
        end = w0 + seconds
        while time.monotonic() < end:
            rss_max = max(rss_max, status_kb(me, "VmRSS"))
            time.sleep(0.5)
        c1, f1, w1 = cpu_seconds(me), cpu_seconds(ff), time.monotonic()
        hwm = status_kb(me, "VmHWM")
        self.stop()
        wall = w1 - w0
        ours, theirs = (c1 - c0) / wall, (f1 - f0) / wall
        row("ekranolog serve CPU while recording", 100 * ours, "% of a core", "(target < 1%)")
        row("ekranolog serve peak resident (VmHWM)", hwm / 1024, "MB", "(target < 40 MB)")
        row("ekranolog serve resident while recording (max VmRSS)", rss_max / 1024, "MB")
        row("FFmpeg (recorder) CPU", 100 * theirs, "% of a core")

        # The same FFmpeg command line, started by hand with its own output file.
        direct_out = os.path.join(self.out, "direct" + os.path.splitext(path)[1])
        args[-1] = direct_out
        log = os.path.join(self.out, "direct.log")
        with open(log, "wb") as err:
            p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=err)
        # Measure from the same point as the recorder: FFmpeg has opened its output.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                if b"Output #0" in f.read():
                    break
            time.sleep(0.05)
        d0, w0 = cpu_seconds(p.pid), time.monotonic()
        time.sleep(seconds)
        d1, w1 = cpu_seconds(p.pid), time.monotonic()
        p.stdin.write(b"q")
        p.stdin.close()
        p.wait(timeout=120)
        direct = (d1 - d0) / (w1 - w0)
        row("FFmpeg run directly, same arguments, CPU", 100 * direct, "% of a core")
        row("FFmpeg CPU ratio recorder / direct", theirs / direct, "", "(target 1.00-1.05)")

    # (e) and (f)
    def drift(self, seconds, device, codec):
        me = self.s.proc.pid
        before = set(os.listdir(f"/proc/{me}/task"))
        tone = subprocess.run(["pactl", "load-module", "module-sine", f"sink={device or 'ekr_null'}",
                               "frequency=440"], capture_output=True, text=True).stdout.strip()
        try:
            path = self.start(audioSystem=True, audioDevice=device, resolution="720p", codec=codec)
            audio_threads = sorted(set(os.listdir(f"/proc/{me}/task")) - before)
            t0 = {t: cpu_seconds(me, t) for t in audio_threads}
            c0, w0 = cpu_seconds(me), time.monotonic()
            time.sleep(seconds)
            t1 = {t: cpu_seconds(me, t) for t in audio_threads}
            c1, w1 = cpu_seconds(me), time.monotonic()
            self.stop()
        finally:
            if tone:
                subprocess.run(["pactl", "unload-module", tone])
        wall = w1 - w0
        sinks = subprocess.run(["pactl", "list", "short", "sinks"], capture_output=True,
                               text=True).stdout.strip()
        per_thread = ", ".join(f"{t}: {100 * (t1[t] - t0[t]) / wall:.2f}%" for t in audio_threads)
        print(f"  sinks: {sinks!r}\n  audio threads (keep-alive first): {per_thread}")
        pump = sum(t1[t] - t0[t] for t in audio_threads) / wall
        row("audio threads (capture + keep-alive) CPU while recording", 100 * pump,
            "% of a core", "(target < 0.5%)")
        row("ekranolog serve CPU while recording with system audio", 100 * (c1 - c0) / wall,
            "% of a core")
        info = probe(path)
        d = {s["codec_type"]: float(s["duration"]) for s in info["streams"]}
        row(f"A/V over {seconds} s ({codec}): |audio - video|", 1000 * abs(d["audio"] - d["video"]),
            "ms", f"(audio {d['audio']:.3f} s, video {d['video']:.3f} s; target < 50 ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default="start,stop,cpu,drift")
    ap.add_argument("--drift-seconds", type=int, default=300)
    ap.add_argument("--drift-codec", default="mpeg4",
                    help="mpeg4 has no encoder delay; see the notes on h264 in run.sh")
    ap.add_argument("--audio-device", default="", help="sink for the drift run (\"\" = default)")
    a = ap.parse_args()
    which = a.only.split(",")
    b = Bench()
    try:
        if "start" in which:
            print("== (a) start latency", flush=True)
            b.start_latency()
        if "stop" in which:
            print("== (b) stop latency", flush=True)
            b.stop_latency()
        if "cpu" in which:
            print("== (c)+(d) 30 s recording: our process, FFmpeg, FFmpeg direct", flush=True)
            b.cpu()
        if "drift" in which:
            print(f"== (e)+(f) {a.drift_seconds} s {a.drift_codec} recording with system audio",
                  flush=True)
            b.drift(a.drift_seconds, a.audio_device, a.drift_codec)
    finally:
        b.close()
    print()
    print(f"{'figure':<62} {'value':>10}  unit / target")
    for name, value, unit, target in ROWS:
        print(f"{name:<62} {value:>10.3f}  {unit} {target}")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
