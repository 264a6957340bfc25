#!/usr/bin/env python3
"""Where a Wayland region recording should cut its region out of the monitor's stream: in
FFmpeg (whole frames cross the pipe, a crop filter before the encoder), or before the pipe
(only the region's rows cross it, as a writer that copies them would send).

Both runs feed the same raw BGRx frames at the same rate through a pipe into the same
FFmpeg encode of the same region size (libx264 ultrafast, yuv420p), as the screen-cast
feed does; the baseline is the crop in FFmpeg, measured in the same run. Reported: CPU of
FFmpeg and of the writer (utime + stime, % of one core) and the ratio of the two ways.
The writer of the cut rows copies them out of a whole frame each time, as the feed would.

Usage: region_crop_bench.py [--seconds 10] [--fps 30] [--monitor 1920x1080] [--region 960x540]
       [--runs 2]"""
import argparse
import os
import resource
import subprocess
import time


def run(width, height, fps, seconds, crop, region):
    rw, rh, rx, ry = region
    frame = bytes(range(256)) * (width * height * 4 // 256)
    if crop == "ffmpeg":
        size, vf = f"{width}x{height}", ["-vf", f"crop={rw}:{rh}:{rx}:{ry}:exact=1"]
    else:
        size, vf = f"{rw}x{rh}", []
    cmd = ["ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size", size,
           "-framerate", str(fps), "-i", "-", *vf, "-c:v", "libx264", "-preset", "ultrafast",
           "-pix_fmt", "yuv420p", "-f", "null", "-"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    mine = resource.getrusage(resource.RUSAGE_SELF)
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE)
    fd = p.stdin.fileno()
    start = time.monotonic()
    view = memoryview(frame)
    row = width * 4
    for k in range(int(seconds * fps)):
        due = start + k / fps
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        if crop == "ffmpeg":
            data = view
        else:
            data = b"".join(view[(ry + y) * row + rx * 4:(ry + y) * row + (rx + rw) * 4]
                            for y in range(rh))
        done = 0
        while done < len(data):
            done += os.write(fd, data[done:])
    p.stdin.close()
    p.wait()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    me = resource.getrusage(resource.RUSAGE_SELF)
    ff = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / wall * 100
    writer = (me.ru_utime + me.ru_stime - mine.ru_utime - mine.ru_stime) / wall * 100
    return ff, writer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--monitor", default="1920x1080")
    ap.add_argument("--region", default="960x540")
    ap.add_argument("--runs", type=int, default=2)
    a = ap.parse_args()
    width, height = map(int, a.monitor.split("x"))
    rw, rh = map(int, a.region.split("x"))
    region = (rw, rh, (width - rw) // 2 // 2 * 2, (height - rh) // 2 // 2 * 2)
    totals = {"ffmpeg": [], "pipe": []}
    for _ in range(a.runs):  # alternated, so a busy moment weighs on both
        for way in ("ffmpeg", "pipe"):
            totals[way].append(run(width, height, a.fps, a.seconds, way, region))
    print(f"region {rw}x{rh} of a {width}x{height} stream at {a.fps} fps, "
          f"{a.runs} x {a.seconds:.0f} s each")
    mean = {w: tuple(sum(r[i] for r in rs) / len(rs) for i in range(2)) for w, rs in totals.items()}
    for way, label in (("ffmpeg", "crop in FFmpeg (baseline)"), ("pipe", "cut before the pipe")):
        ff, writer = mean[way]
        print(f"  {label:28s} FFmpeg {ff:5.1f} %  writer {writer:5.1f} %  sum {ff + writer:5.1f} %")
    base = sum(mean["ffmpeg"])
    print(f"  cut before the pipe / crop in FFmpeg: {sum(mean['pipe']) / base:.2f}")


if __name__ == "__main__":
    main()
