#!/usr/bin/env python3
"""Start and stop of a recording through a real `ekranolog serve`, next to FFmpeg alone
opening the same inputs and the encoder that finally records, in the same run (run inside
scripts/with-desktop, which bench/run.sh does).

For each configuration, runs alternate between the two:
  ekranolog  start: the start_recording call until its answer; stop: the stop_recording call
             until its answer.
  FFmpeg     the argument list our recorder ran (read from the running child), its audio
             FIFO replaced by one that parec fills from the same sink's monitor; start: from
             the spawn until FFmpeg has opened its output ("Output #0"); stop: "q" until it
             has exited.
Prints medians and the ratios ekranolog / FFmpeg, for recordings with sound how much
picture the file holds after its sound ends (video - audio duration), and the most our
process held resident (VmRSS) while recording, next to the first configuration's (no sound).

Usage: start_stop_bench.py [--runs 3] [--seconds 5] [--only mpeg4,h264,h264-sys,h264-sys-mic]"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, config, probe  # noqa: E402

MIC = "Wirtualny_mikrofon"
MIC_SOURCE = "ekr_mic"  # the test desktop's microphone by its PulseAudio name
CONFIGS = [
    ("mpeg4", "MPEG-4, no sound", {"codec": "mpeg4"}),
    ("h264", "H.264, no sound", {}),
    ("h264-sys", "H.264 + system sound", {"audioSystem": True}),
    ("h264-sys-mic", "H.264 + system sound + microphone",
     {"audioSystem": True, "audioMic": True, "micDevice": MIC}),
]
PAREC_FORMAT = {"f32le": "float32le", "s16le": "s16le", "s24le": "s24le", "s32le": "s32le",
                "u8": "u8"}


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


def wait_for_text(path, text, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(path, "rb") as f:
                if text in f.read():
                    return time.monotonic()
        except OSError:
            pass
        time.sleep(0.005)
    raise RuntimeError(f"{text!r} not in {path} after {limit} s")


def resident_mb(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def watch_resident(pid, seconds):
    """Sleeps `seconds`, sampling the resident size; returns the largest sample."""
    end = time.monotonic() + seconds
    peak = resident_mb(pid)
    while time.monotonic() < end:
        time.sleep(min(0.25, max(0.0, end - time.monotonic())))
        peak = max(peak, resident_mb(pid))
    return peak


def durations(path):
    info = probe(path)
    return {s["codec_type"]: float(s["duration"]) for s in info["streams"]}


class FfmpegAlone:
    """The recorder's own argument list, run directly; FIFOs fed by parec stand for its
    audio pipes (`sources`: what each pipe carries, in their order on the command line)."""

    def __init__(self, args, work, sources):
        self.args = list(args)
        self.work = work
        self.feeds = []  # (fifo, parec arguments)
        self.parecs = []
        self.feeders = []
        pipes = [i for i, a in enumerate(args[:-1])
                 if a == "-i" and "ekranolog_audio_" in args[i + 1]]
        for n, (i, source) in enumerate(zip(pipes, sources)):
            def before(opt):
                return args[max(k for k in range(i) if args[k] == opt) + 1]
            fifo = os.path.join(work, f"alone{n}.fifo")
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
            self.args[i + 1] = fifo
            self.feeds.append((fifo, ["parec", "-d", source, "--raw",
                                      f"--format={PAREC_FORMAT[before('-f')]}",
                                      f"--rate={before('-ar')}", f"--channels={before('-ac')}",
                                      "--latency-msec=20"]))
        self.out = os.path.join(work, "alone" + os.path.splitext(args[-1])[1])
        self.args[-1] = self.out
        self.log = os.path.join(work, "alone.log")

    def start(self):
        def feed(fifo, parec_args):
            # Opening a FIFO for writing waits for its reader, as our pipe does.
            with open(fifo, "wb") as w:
                p = subprocess.Popen(parec_args, stdout=w, stderr=subprocess.DEVNULL)
                self.parecs.append(p)
                p.wait()
        self.feeders = [threading.Thread(target=feed, args=f) for f in self.feeds]
        with open(self.log, "wb") as err:
            t0 = time.monotonic()
            self.p = subprocess.Popen(self.args, stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=err)
        for t in self.feeders:
            t.start()
        return wait_for_text(self.log, b"Output #0") - t0

    def stop(self):
        t0 = time.monotonic()
        self.p.stdin.write(b"q")
        self.p.stdin.close()
        self.p.wait(timeout=120)
        took = time.monotonic() - t0
        while len(self.parecs) < len(self.feeders):
            time.sleep(0.01)
        for p in self.parecs:
            p.terminate()
        for t in self.feeders:
            t.join()
        return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--only", default=",".join(c[0] for c in CONFIGS))
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ekr-startstop-")
    s = Server()
    rows = []
    try:
        for key, label, over in CONFIGS:
            if key not in a.only.split(","):
                continue
            ours_start, ours_stop, alone_start, alone_stop, tail, rss = [], [], [], [], [], []
            for _ in range(a.runs):
                cfg = config(work, resolution="720p", quality="high", **over)
                t0 = time.monotonic()
                ok, r = s.invoke("start_recording", {"config": cfg})
                t1 = time.monotonic()
                if not ok:
                    raise RuntimeError(r)
                [child] = children(s.proc.pid)
                args = cmdline(child)
                rss.append(watch_resident(s.proc.pid, a.seconds))
                t2 = time.monotonic()
                ok, r = s.invoke("stop_recording")
                t3 = time.monotonic()
                if not ok:
                    raise RuntimeError(r)
                ours_start.append(t1 - t0)
                ours_stop.append(t3 - t2)
                if over.get("audioSystem") or over.get("audioMic"):
                    d = durations(r["path"])
                    tail.append(d["video"] - d["audio"])
                os.unlink(r["path"])

                sources = (["@DEFAULT_MONITOR@"] if over.get("audioSystem") else []) + \
                    ([MIC_SOURCE] if over.get("audioMic") else [])
                alone = FfmpegAlone(args, work, sources)
                alone_start.append(alone.start())
                time.sleep(a.seconds)
                alone_stop.append(alone.stop())
            med = statistics.median
            row = (label, med(ours_start), med(alone_start), med(ours_stop), med(alone_stop),
                   med(tail) if tail else None, max(rss))
            rows.append(row)
            print(f"{label}: start {ours_start} alone {alone_start}; stop {ours_stop} "
                  f"alone {alone_stop}; picture after sound {tail}; resident MB {rss}",
                  flush=True)
    finally:
        s.close()
        shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"medians of {a.runs} alternated runs, 720p, quality high, {a.seconds:g} s recordings")
    print(f"{'configuration':<36} {'start':>7} {'FFmpeg':>7} {'ratio':>6}   "
          f"{'stop':>6} {'FFmpeg':>7} {'ratio':>6}   {'after sound':>11}   "
          f"{'resident':>9} {'ratio':>6}")
    base_rss = rows[0][6] if rows else 0
    for label, os_, as_, ost, ast, tl, mb in rows:
        tail_text = f"{tl:.2f} s" if tl is not None else "-"
        print(f"{label:<36} {os_:>6.2f}s {as_:>6.2f}s {os_ / as_:>6.2f}   "
              f"{ost:>5.2f}s {ast:>6.2f}s {ost / ast:>6.2f}   {tail_text:>11}   "
              f"{mb:>6.1f} MB {mb / base_rss:>6.2f}")
    print("goals: start ratio <= 1.3; stop with sound < 1 s; picture after sound <= 0.5 s; "
          "resident while recording with sound < 40 MB (ratio: to the first row's)")


if __name__ == "__main__":
    main()
