#!/usr/bin/env python3
"""What the outline around a recording region costs on a wlroots desktop, next to the same
recording without it in the same run.

A real `ekranolog serve` records a region (960x540 in the middle) of one 1920x1080 output of
a private sway desktop (scripts/with-wayland, started by this script) with a moving client
(weston-presentation-shm) under it, through the ScreenCast portal. With the outline: the
build's program, which shows it (ekranolog-region --outline). Baseline: the same program
copied alone into a folder of its own, so it finds no ekranolog-region and shows none.

CPU (utime + stime from /proc) between the start's answer and the stop call, as % of one
core: the compositor (sway, which draws the outline's bars and copies the frames for the
cast), the portal backend, `ekranolog serve` with its FFmpeg and the outline's program; and
the frames the desktop sent and our writer wrote. Runs alternate. Not part of the tests.

Usage: region_outline_bench.py [--seconds 15] [--runs 3]"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from ekr import BIN, Server, config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu(pid):
    """utime + stime of a process and of the children it reaped, in seconds; 0 once gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0.0
    return sum(int(v) for v in fields[11:15]) / TICK


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def one(server, out, seconds, pids):
    """{name: % of a core} and the frames of one recording."""
    cfg = config(out, source="region", regionX=480, regionY=270, regionW=960, regionH=540,
                 codec="h264", quality="low")
    ok, started = server.invoke("start_recording", {"config": cfg})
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
    # The serve process's own CPU without its children's (FFmpeg, the outline) counted twice.
    shares = {name: 100 * (after[name] - before[name]) / took for name in watched}
    shares["serve's children"] = 100 * sum(after_kids[p] - before_kids[p] for p in kids) / took
    log = server.app_log()
    found = re.findall(r"obraz z portalu: (\d+) klatek od pulpitu, (\d+) zapisanych", log)
    sent, written = map(int, found[-1]) if found else (0, 0)
    outlined = bool(re.search(r"region: obwódka wokół", log))
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    return shares, (sent, written), outlined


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
    wl = os.environ["EKR_WL_DIR"]
    sway = int(os.environ["SWAYSOCK"].rsplit(".", 2)[-2])
    with open(os.path.join(wl, "xdpw.pid"), encoding="utf-8") as f:
        xdpw = int(f.read())
    alone = tempfile.mkdtemp(prefix="ekr-outline-bench-")
    shutil.copy2(BIN, os.path.join(alone, "ekranolog"))
    out = tempfile.mkdtemp(prefix="ekr-outline-bench-out-")
    mover = subprocess.Popen(["weston-presentation-shm"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    servers = {"outline": Server(),
               "none": Server(executable=os.path.join(alone, "ekranolog"))}
    results = {k: [] for k in servers}
    try:
        time.sleep(1.0)
        for _ in range(opts.runs):
            for kind, server in servers.items():
                shares, frames, outlined = one(server, out, opts.seconds,
                                               {"sway": sway, "portal backend": xdpw})
                if outlined != (kind == "outline"):
                    raise SystemExit(f"{kind}: the outline was {'' if outlined else 'not '}shown")
                results[kind].append((shares, frames))
    finally:
        for s in servers.values():
            s.close()
        mover.terminate()
        mover.wait()
        shutil.rmtree(alone, True)
        shutil.rmtree(out, True)

    names = list(results["outline"][0][0])
    print(f"region 960x540 of 1920x1080, {opts.seconds:.0f} s, medians of {opts.runs} runs, "
          "% of one core")
    print(f"| {'':18} | with the outline | without | ratio |")
    print("|---|---|---|---|")
    total = {}
    for name in names + ["all"]:
        row = {}
        for kind in results:
            vals = [sum(s.values()) if name == "all" else s[name] for s, _ in results[kind]]
            row[kind] = statistics.median(vals)
        total[name] = row
        ratio = row["outline"] / row["none"] if row["none"] else float("nan")
        print(f"| {name:18} | {row['outline']:.1f} | {row['none']:.1f} | {ratio:.2f} |")
    for kind in results:
        frames = [f for _, f in results[kind]]
        print(f"{kind}: desktop sent / written frames per run: {frames}")


if __name__ == "__main__":
    main()
