#!/usr/bin/env python3
"""What the conversion of x11grab's BGR0 to the encoder's yuv420p costs FFmpeg, with the
scalers' flags Ekranolog puts at the head of the picture's graph (bicubic+full_chroma_inp)
against FFmpeg's own (the baseline, same run), and how close each comes to an exact
conversion.

The frames are a moving test pattern at 1920x1080 (FFmpeg's testsrc2 as bgr0, what x11grab
hands over from a 24-bit screen), read from a file in memory so that only the conversion
differs; each run converts them --loops times into FFmpeg's null output on --cores, with
--busy busy loops on the same cores in a second pass. Per variant: CPU milliseconds per
frame (FFmpeg's own user + system time, medians of --runs alternated runs), that as cores at
30 fps, and the PSNR of each plane against lanczos with full chroma input and accurate
rounding (the luma is the same in every variant; higher is closer).

Usage: convert_bench.py [--frames 30] [--loops 10] [--runs 3] [--cores 0] [--busy 2]"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile

SIZE = "1920x1080"
VARIANTS = [("FFmpeg's default scaler", None),
            ("bicubic+full_chroma_inp", "bicubic+full_chroma_inp")]
EXACT = "lanczos+full_chroma_inp+accurate_rnd"


def graph(flags, chain="null"):
    return (f"sws_flags={flags};" if flags else "") + chain


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def convert(frames_path, frames, loops, flags, cores):
    """CPU seconds per frame of FFmpeg converting the frames to yuv420p."""
    before = children_cpu()
    subprocess.run(["ffmpeg", "-v", "error", "-stream_loop", str(loops - 1), "-f", "rawvideo",
                    "-pix_fmt", "bgr0", "-video_size", SIZE, "-framerate", "30", "-i",
                    frames_path, "-vf", graph(flags), "-pix_fmt", "yuv420p", "-f", "null", "-"],
                   check=True, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    return (children_cpu() - before) / (frames * loops)


def psnr(frames_path, flags):
    """Per plane, against the exact conversion."""
    raw = ["-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size", SIZE, "-i", frames_path]
    out = subprocess.run(
        ["ffmpeg", "-v", "info", *raw, *raw, "-filter_complex",
         graph(flags, "[0:v]format=yuv420p[a];") + f"[1:v]scale=flags={EXACT},"
         "format=yuv420p[b];[a][b]psnr", "-f", "null", "-"],
        check=True, capture_output=True, text=True).stderr
    m = re.search(r"PSNR y:(\S+) u:(\S+) v:(\S+)", out)
    if not m:
        raise RuntimeError(f"no PSNR in FFmpeg's output:\n{out[-500:]}")
    return m.groups()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=30)
    ap.add_argument("--loops", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="0")
    ap.add_argument("--busy", type=int, default=2)
    a = ap.parse_args()
    cores = {int(c) for c in a.cores.split(",")}
    # In memory where the machine has it, so the reading costs the same little each time.
    work = tempfile.mkdtemp(prefix="ekr-convert-", dir="/dev/shm" if os.path.isdir("/dev/shm")
                            else None)
    frames_path = os.path.join(work, "frames.bgr0")
    try:
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                        f"testsrc2=size={SIZE}:rate=30", "-frames:v", str(a.frames),
                        "-pix_fmt", "bgr0", "-f", "rawvideo", "-y", frames_path], check=True)
        quality = {name: psnr(frames_path, flags) for name, flags in VARIANTS}
        for busy in sorted({0, a.busy}):
            hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                     preexec_fn=lambda: os.sched_setaffinity(0, cores))
                    for _ in range(busy)]
            try:
                per_frame = {name: [] for name, _ in VARIANTS}
                for _ in range(a.runs):
                    for name, flags in VARIANTS:
                        per_frame[name].append(
                            convert(frames_path, a.frames, a.loops, flags, cores))
            finally:
                for h in hogs:
                    h.kill()
                    h.wait()
            base = statistics.median(per_frame[VARIANTS[0][0]])
            print(f"\n{SIZE} bgr0 -> yuv420p, {a.frames * a.loops} frames per run, medians of "
                  f"{a.runs}, cores {a.cores}" + (f", {busy} busy loops beside" if busy else
                                                  ", at rest"))
            print(f"  {'scaler flags':<26} {'ms/frame':>9} {'cores at 30 fps':>16} "
                  f"{'/ default':>10}   PSNR y/u/v against {EXACT}")
            for name, _ in VARIANTS:
                t = statistics.median(per_frame[name])
                print(f"  {name:<26} {t * 1000:>9.2f} {t * 30:>16.3f} {t / base:>10.2f}   "
                      + "/".join(v if v == "inf" else f"{float(v):.1f}" for v in quality[name])
                      + " dB")
    finally:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    main()
