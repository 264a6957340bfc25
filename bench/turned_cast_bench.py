#!/usr/bin/env python3
"""What a turned monitor costs a Wayland recording, next to the same monitor upright in the
same run.

A real `ekranolog serve` records the whole 1920x1080 output of a private sway desktop
(scripts/with-wayland, started by this script) with a moving client (weston-presentation-shm)
on it, through the ScreenCast portal. Turned: the output is `transform 90`, so the desktop
sends its buffer sideways and Ekranolog copies every frame upright (1080x1920). Baseline: the
output upright, whose buffers are lent to FFmpeg's pipe without a copy.

CPU (utime + stime from /proc) between the start's answer and the stop call, as % of one
core: `ekranolog serve` alone (where the copy happens), its children (FFmpeg), the compositor
and the portal backend; and the frames the desktop sent and our writer wrote. Runs
alternate. Not part of the tests.

Usage: turned_cast_bench.py [--seconds 15] [--runs 3]"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from ekr import Server, config  # noqa: E402
from region_outline_bench import children, cpu  # noqa: E402


def one(server, out, seconds, pids):
    """{name: % of a core} and the frames of one recording."""
    ok, started = server.invoke("start_recording", {"config": config(
        out, codec="h264", quality="low")})
    if not ok:
        raise SystemExit(f"start_recording: {started}")
    kids = children(server.proc.pid)
    watched = dict(pids, serve=server.proc.pid)
    before = {name: cpu(pid) for name, pid in watched.items()}
    before_kids = {pid: cpu(pid) for pid in kids}
    began = time.monotonic()
    time.sleep(seconds)
    after_kids = {pid: cpu(pid) for pid in kids}
    after = {name: cpu(pid) for name, pid in watched.items()}
    took = time.monotonic() - began
    ok, stopped = server.invoke("stop_recording")
    if not ok:
        raise SystemExit(f"stop_recording: {stopped}")
    shares = {name: 100 * (after[name] - before[name]) / took for name in watched}
    shares["serve's children"] = 100 * sum(after_kids[p] - before_kids[p] for p in kids) / took
    found = re.findall(r"obraz z portalu: (\d+) klatek od pulpitu, (\d+) zapisanych",
                       server.app_log())
    size = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", stopped["path"]], check=True,
        capture_output=True, text=True).stdout.strip()
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    return shares, tuple(map(int, found[-1])) if found else (0, 0), size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--runs", type=int, default=3)
    opts = ap.parse_args()
    if not os.environ.get("EKR_WL_DIR"):
        env = dict(os.environ, EKR_SCREEN="1920x1080")
        env.pop("EKR_OUTPUTS", None)
        sys.exit(subprocess.run([os.path.join(HERE, "..", "scripts", "with-wayland"),
                                 sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                env=env).returncode)
    sway = int(os.environ["SWAYSOCK"].rsplit(".", 2)[-2])
    with open(os.path.join(os.environ["EKR_WL_DIR"], "xdpw.pid"), encoding="utf-8") as f:
        xdpw = int(f.read())
    out = tempfile.mkdtemp(prefix="ekr-turned-bench-out-")
    mover = subprocess.Popen(["weston-presentation-shm"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    server = Server()
    results = {"turned": [], "upright": []}
    try:
        time.sleep(1.0)
        for _ in range(opts.runs):
            for kind, transform in (("turned", "90"), ("upright", "normal")):
                subprocess.run(["swaymsg", "output", "HEADLESS-1", "transform", transform],
                               check=True, capture_output=True)
                time.sleep(0.5)
                shares, frames, size = one(server, out, opts.seconds,
                                           {"sway": sway, "portal backend": xdpw})
                want = "1080,1920" if kind == "turned" else "1920,1080"
                if size != want:
                    raise SystemExit(f"{kind}: the file is {size}, not {want}")
                results[kind].append((shares, frames))
    finally:
        server.close()
        mover.terminate()
        mover.wait()
        subprocess.run(["rm", "-rf", out], check=False)

    print(f"the whole 1920x1080 output, {opts.seconds:.0f} s, medians of {opts.runs} runs, "
          "% of one core")
    print(f"| {'':18} | turned 90 | upright | ratio |")
    print("|---|---|---|---|")
    for name in list(results["turned"][0][0]) + ["all"]:
        row = {kind: statistics.median(sum(s.values()) if name == "all" else s[name]
                                       for s, _ in runs) for kind, runs in results.items()}
        ratio = row["turned"] / row["upright"] if row["upright"] else float("nan")
        print(f"| {name:18} | {row['turned']:.1f} | {row['upright']:.1f} | {ratio:.2f} |")
    for kind, runs in results.items():
        print(f"{kind}: desktop sent / written frames per run: {[f for _, f in runs]}")


if __name__ == "__main__":
    main()
