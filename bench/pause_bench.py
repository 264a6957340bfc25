#!/usr/bin/env python3
"""Pause and resume through a real `ekranolog serve`, next to a plain stop and start of the
same recording in the same run (run inside scripts/with-desktop, which bench/run.sh does).

  pause     toggle_pause until its answer (the part closed), against stop_recording of a
            recording without pauses (its file finished)
  resume    toggle_pause until its answer (the next part recording), against
            start_recording of the same configuration
  join      a recording of --minutes with --pauses pauses: the stop's join of its parts into
            the file (the program's log tells how long), against FFmpeg copying the joined
            file once, which is the least a join can cost

--wayland: the same on a private Wayland desktop (scripts/with-wayland, started by this
script) with a moving client on its output: the start asks the ScreenCast portal for a
cast, a resume goes on with the cast of the start.

Prints medians and the ratios.
Usage: pause_bench.py [--runs 5] [--minutes 10] [--pauses 3] [--format mp4] [--wayland]"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, config, probe  # noqa: E402


def timed(server, command, args=None):
    began = time.monotonic()
    ok, answer = server.invoke(command, args)
    if not ok:
        raise SystemExit(f"{command}: {answer}")
    return time.monotonic() - began, answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--pauses", type=int, default=3)
    ap.add_argument("--format", default="mp4")
    ap.add_argument("--wayland", action="store_true")
    opts = ap.parse_args()
    if opts.wayland and not os.environ.get("EKR_WL_DIR"):
        env = dict(os.environ)
        env.pop("EKR_OUTPUTS", None)
        here = os.path.dirname(os.path.abspath(__file__))
        sys.exit(subprocess.run([os.path.join(here, "..", "scripts", "with-wayland"),
                                 sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                env=env).returncode)
    mover = None
    out = tempfile.mkdtemp(prefix="ekr-pause-bench-")
    server = Server()
    cfg = config(out, format=opts.format, audioSystem=True)
    try:
        if opts.wayland:
            # The portal sends a cast's first frame once its output changes: a moving client.
            mover = subprocess.Popen(["weston-presentation-shm"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        starts, stops, pauses, resumes = [], [], [], []
        for _ in range(opts.runs):
            t, _ = timed(server, "start_recording", {"config": cfg})
            starts.append(t)
            time.sleep(3)
            t, _ = timed(server, "toggle_pause")
            pauses.append(t)
            time.sleep(1)
            t, _ = timed(server, "toggle_pause")
            resumes.append(t)
            time.sleep(3)
            t, _ = timed(server, "stop_recording")
            stops.append(t)
        # The stop of those recordings joined two parts; a stop without pauses is the
        # baseline of the pause, so measure that one alone.
        plain_stops = []
        for _ in range(opts.runs):
            timed(server, "start_recording", {"config": cfg})
            time.sleep(3)
            t, _ = timed(server, "stop_recording")
            plain_stops.append(t)
        med = statistics.median
        print(f"pause   {med(pauses):6.2f} s   stop without pauses {med(plain_stops):6.2f} s"
              f"   ratio {med(pauses) / med(plain_stops):.2f}")
        print(f"resume  {med(resumes):6.2f} s   start               {med(starts):6.2f} s"
              f"   ratio {med(resumes) / med(starts):.2f}")
        print(f"stop with one pause {med(stops):6.2f} s (join of two parts included)")
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))

        seconds = opts.minutes * 60
        timed(server, "start_recording", {"config": cfg})
        run = seconds / (opts.pauses + 1)
        for _ in range(opts.pauses):
            time.sleep(run)
            timed(server, "toggle_pause")
            time.sleep(1)
            timed(server, "toggle_pause")
        time.sleep(run)
        _, stopped = timed(server, "stop_recording")
        found = re.findall(r"join: (\d+) fragmentów \(([0-9.]+) s nagrania\) złożono w .* w "
                           r"([0-9.]+) s", server.app_log())
        parts, length, join_s = found[-1]
        path = stopped["path"]
        copy = os.path.join(out, "copy." + opts.format)
        began = time.monotonic()
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0", "-c", "copy",
                        copy], check=True)
        copy_s = time.monotonic() - began
        size = os.path.getsize(path) / 1e6
        print(f"join    {float(join_s):6.2f} s for {parts} parts, {float(length):.0f} s recorded,"
              f" {size:.0f} MB; FFmpeg copying the file {copy_s:.2f} s;"
              f" ratio {float(join_s) / copy_s:.2f}")
        print(f"        file length {float(probe(path)['format']['duration']):.1f} s")
    finally:
        server.close()
        if mover:
            mover.terminate()
            mover.wait()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
