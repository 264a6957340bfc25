#!/usr/bin/env python3
"""CPU of the Wayland picture path, next to baselines measured in the same run.

A real `ekranolog serve` records a moving client (weston-presentation-shm) on one 1920x1080
output of a private sway desktop (scripts/with-wayland) through the ScreenCast portal and
PipeWire. Our consumer runs inside the serve process, so its cost is that process's CPU.
Baselines: the FFmpeg of the same recording, and the same serve recording the same size on
X11 (scripts/with-desktop: Xvfb, x11grab), where serve does no frame work.

Measured over the seconds between the start's answer and the stop call, from utime + stime
in /proc (threads that ended included), as % of one core. On Wayland also: the portal
backend (which copies the compositor's frames for us), the serve threads that cost most, and
the frames: sent by the desktop, written to FFmpeg, and moments of the frame rate our
writer missed because it was held up (by FFmpeg not reading, or by the machine), i.e.
frames dropped on our side, next to the count the file's length asks for.

Runs alternate between the two desktops. Not part of the test suite.

Usage: cast_cpu_bench.py [--seconds 20] [--runs 2] [--fps 30] [--codec mpeg4]"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from ekr import Server, config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SCREEN = "1920x1080"


def stat_fields(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    comm = text[text.index("(") + 1:text.rindex(")")]
    return comm, text.rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """utime + stime of the whole process (fields 14 and 15)."""
    _, f = stat_fields(f"/proc/{pid}/stat")
    return (int(f[11]) + int(f[12])) / TICK


def thread_seconds(pid):
    """{(tid, name): utime + stime} of the process's live threads."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            comm, f = stat_fields(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue
        found[(tid, comm)] = (int(f[11]) + int(f[12])) / TICK
    return found


def ffmpeg_child(pid):
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            _, f = stat_fields(f"/proc/{d}/stat")
            with open(f"/proc/{d}/cmdline", "rb") as c:
                argv0 = c.read().split(b"\0")[0].decode()
        except OSError:
            continue
        if int(f[1]) == pid and os.path.basename(argv0) == "ffmpeg":
            return int(d)
    raise RuntimeError("no FFmpeg under the serve process")


def packets(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets:format=duration", "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    return int(info["streams"][0]["nb_read_packets"]), float(info["format"]["duration"])


def inside(side, a):
    """One recording on this desktop; prints its figures as one JSON line."""
    out = tempfile.mkdtemp(prefix="ekr-castcpu-")
    s = Server()
    mover = None
    try:
        xdpw = None
        if side == "wayland":
            subprocess.run(["swaymsg", "focus", "output", "HEADLESS-1"], check=True,
                           capture_output=True)
            mover = subprocess.Popen(["weston-presentation-shm"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            with open(os.path.join(os.environ["EKR_WL_DIR"], "xdpw.pid"), encoding="utf-8") as f:
                xdpw = int(f.read())
        cfg = config(out, fps=a.fps, codec=a.codec, quality="medium")
        ok, started = s.invoke("start_recording", {"config": cfg})
        if not ok:
            raise RuntimeError(started)
        ff = ffmpeg_child(s.proc.pid)
        pids = {"serve": s.proc.pid, "ffmpeg": ff, **({"xdpw": xdpw} if xdpw else {})}
        load = os.getloadavg()[0]
        t0 = time.monotonic()
        before = {k: cpu_seconds(p) for k, p in pids.items()}
        threads0 = thread_seconds(s.proc.pid)
        time.sleep(a.seconds)
        after = {k: cpu_seconds(p) for k, p in pids.items()}
        threads1 = thread_seconds(s.proc.pid)
        wall = time.monotonic() - t0
        ok, stopped = s.invoke("stop_recording")
        if not ok:
            raise RuntimeError(stopped)
        result = {"side": side, "wall": wall, "load": load,
                  "cpu": {k: (after[k] - before[k]) / wall * 100 for k in pids}}
        busiest = sorted(((t1 - threads0.get(key, 0.0), key[1]) for key, t1 in threads1.items()),
                         reverse=True)[:3]
        result["threads"] = [(name, used / wall * 100) for used, name in busiest]
        result["file_frames"], result["file_seconds"] = packets(started["path"])
        # FFmpeg's own count of frames it repeated to fill gaps in its input's clock: on X11
        # the grabs x11grab missed, on Wayland the moments our writer missed as FFmpeg saw them.
        with open(os.path.join(s.log_dir, "ffmpeg.log"), encoding="utf-8",
                  errors="replace") as f:
            dups = re.findall(r"dup=\s*(\d+)", f.read())
        result["ffmpeg_dup"] = int(dups[-1]) if dups else 0
        if side == "wayland":
            found = re.findall(r"obraz z portalu: (\d+) klatek od pulpitu, (\d+) zapisanych "
                               r"dla FFmpeg, (\d+) pominiętych", s.app_log())
            result["sent"], result["written"], result["skipped"] = map(int, found[-1])
        print("RESULT " + json.dumps(result), flush=True)
    finally:
        if mover:
            mover.terminate()
            mover.wait()
        s.close()
        shutil.rmtree(out, ignore_errors=True)


def run_side(side, a):
    wrapper = "with-wayland" if side == "wayland" else "with-desktop"
    env = dict(os.environ, EKR_SCREEN=SCREEN)
    env.pop("EKR_OUTPUTS", None)
    env.pop("EKR_MONITORS", None)
    p = subprocess.run(
        [os.path.join(TOP, "scripts", wrapper), sys.executable, os.path.abspath(__file__),
         "--inside", side, "--seconds", str(a.seconds), "--fps", str(a.fps), "--codec", a.codec],
        env=env, capture_output=True, text=True)
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("RESULT ")]
    if p.returncode != 0 or not lines:
        raise RuntimeError(f"{side} run failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    r = json.loads(lines[-1][len("RESULT "):])
    print(f"{side}: {json.dumps(r)}", flush=True)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--fps", type=int, default=30)
    # A light encoder keeps FFmpeg up with 1080p on a small machine, so a frame our writer
    # skips is ours, not an encoder falling behind.
    ap.add_argument("--codec", default="mpeg4")
    ap.add_argument("--inside", choices=["wayland", "x11"])
    a = ap.parse_args()
    if a.inside:
        inside(a.inside, a)
        return

    runs = {"wayland": [], "x11": []}
    for _ in range(a.runs):
        for side in runs:
            runs[side].append(run_side(side, a))
    med = statistics.median
    wl, x = runs["wayland"], runs["x11"]
    serve_wl = med(r["cpu"]["serve"] for r in wl)
    serve_x = med(r["cpu"]["serve"] for r in x)
    ff_wl = med(r["cpu"]["ffmpeg"] for r in wl)
    ff_x = med(r["cpu"]["ffmpeg"] for r in x)
    print()
    loads = ", ".join(f"{r['load']:.2f}" for r in wl + x)
    print(f"medians of {a.runs} alternated runs, {SCREEN} at {a.fps} fps, {a.codec}, "
          f"{a.seconds:g} s measured; load average at the measurements: {loads}")
    print(f"{'':<28} {'Wayland':>9} {'X11':>9}   (% of one core)")
    print(f"{'ekranolog serve':<28} {serve_wl:>8.2f}% {serve_x:>8.2f}%")
    print(f"{'its FFmpeg':<28} {ff_wl:>8.2f}% {ff_x:>8.2f}%")
    print(f"{'portal backend (xdpw)':<28} {med(r['cpu']['xdpw'] for r in wl):>8.2f}%")
    print(f"serve on Wayland less serve on X11 (the consumer): {serve_wl - serve_x:.2f}% "
          f"(goal < 2%)")
    # One clock tick over the measured seconds is the finest step /proc shows.
    step = 100 / TICK / a.seconds
    versus_x11 = (f"{serve_wl / serve_x:.1f}" if serve_x > 0
                  else f"- (X11 below the {step:.2f}% step of the clock)")
    print(f"ratios: serve Wayland / X11 {versus_x11}; "
          f"serve / its FFmpeg on Wayland {serve_wl / ff_wl:.3f}, on X11 {serve_x / ff_x:.3f}")
    print("busiest serve threads on Wayland (% of one core): " + "; ".join(
        ", ".join(f"{name} {pct:.2f}" for name, pct in r["threads"]) for r in wl))
    print("frames FFmpeg repeated to fill gaps: Wayland "
          + ", ".join(str(r["ffmpeg_dup"]) for r in wl) + "; X11 "
          + ", ".join(str(r["ffmpeg_dup"]) for r in x))
    for r in wl:
        asked = round(r["file_seconds"] * a.fps)
        print(f"frames: desktop sent {r['sent']}, written {r['written']}, moments our writer "
              f"missed {r['skipped']} (goal 0); file {r['file_frames']} frames for "
              f"{r['file_seconds']:.2f} s = {asked} at {a.fps} fps")


if __name__ == "__main__":
    main()
