#!/usr/bin/env python3
"""The stop of a recording with sound, for every codec at every quality, through a real
`ekranolog serve` (run inside scripts/with-desktop with a 1920x1080 screen, which bench/run.sh
does), next to FFmpeg alone with the same arguments stopped by "q" at the same moment, in the
same run.

The recorder (serve and the FFmpeg it starts) runs on --cores only; the screen shows a moving
test pattern over its whole area and a tone plays into the default sink, recorded as system
sound. The "click" is the instant the stop is asked for (the stop_recording request; for
FFmpeg alone, the "q"). For H.264 SimpleScreenRecorder too, when it is installed
(`scripts/setup --bench`), with the same encoder settings and the same sound.

Per recording, read from the finished file's packets and FFmpeg's log:
  picture end   where the file's picture ends, against the click (+: runs past it)
  sound end     where its sound ends, against the click (-: the last words are missing)
  stop          from the click until the answer (FFmpeg alone: until it has exited)
The click's place in the file is the click's wall-clock time less the picture's first frame
(FFmpeg's input 0 start).

Usage: stop_bench.py [--seconds 6] [--runs 2] [--cores 0,1] [--codecs h264,h265,vp9,mpeg4]
                     [--qualities low,medium,high] [--size 1080p]"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from ekr import Server, children, cmdline, config  # noqa: E402
from test_encoder_pace import moving_picture  # noqa: E402

FORMATS = {"h264": "mp4", "h265": "mkv", "vp9": "webm", "mpeg4": "mp4"}
BYTES = {"f32le": 4, "s16le": 2, "s24le": 3, "s32le": 4, "u8": 1}


def stream_ends(path):
    """Per stream type, the end of its last packet, seconds from the picture's first packet."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "packet=stream_index,pts_time,duration_time:stream=index,codec_type",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    kinds = {s["index"]: s["codec_type"] for s in info["streams"]}
    first, last = {}, {}
    for p in info.get("packets", []):
        try:
            pts = float(p["pts_time"])
        except (KeyError, ValueError):
            continue
        kind = kinds[p["stream_index"]]
        first[kind] = min(first.get(kind, pts), pts)
        last[kind] = max(last.get(kind, pts), pts + float(p.get("duration_time") or 0))
    origin = first.get("video", 0.0)
    return {k: v - origin for k, v in last.items()}


def first_frame_wall(log_path):
    with open(log_path, encoding="utf-8", errors="replace") as f:
        starts = re.findall(r"Input #0,.*?start: ([0-9.]+),", f.read(), re.S)
    if not starts:
        raise RuntimeError(f"no start of input 0 in {log_path}")
    return float(starts[-1])


def busy_loop(cores):
    return subprocess.Popen([sys.executable, "-c", "while True: pass"],
                            preexec_fn=lambda: os.sched_setaffinity(0, cores))


def old_arguments(args):
    """The argument list as it was before the picture's filters joined the sound's graph:
    the filters as -vf, the sound mapped from its input (or from the mixing graph)."""
    args = list(args)
    i = args.index("-filter_complex")
    graph = args[i + 1]
    # The scalers' flags at the graph's head stay with the picture.
    head = graph[:graph.index(";") + 1] if graph.startswith("sws_flags=") else ""
    picture, sound = graph[len(head):].split(";", 1)
    chain = picture[len("[0:v]"):-len("[vout]")]
    del args[i:i + 2]
    if sound == "[1:a]anull[aout]":
        maps = ["-map", "0:v", "-map", "1:a"]
    else:
        maps = ["-filter_complex", sound, "-map", "0:v", "-map", "[aout]"]
    m = args.index("-map")
    args[m:m + 4] = maps
    if chain != "null" or head:
        c = args.index("-c:v")
        args[c:c] = ["-vf", head + chain]
    return args


class FfmpegAlone:
    """The recorder's argument list run directly (or the old one), its audio FIFO fed with
    silence at the real-time pace from the moment FFmpeg opens it, stopped with "q"."""

    def __init__(self, args, work, cores):
        self.args = list(args)
        self.cores = cores
        pipe = next(i for i, a in enumerate(args[:-1])
                    if a == "-i" and "ekranolog_audio_" in args[i + 1])

        def before(opt):
            return args[max(k for k in range(pipe) if args[k] == opt) + 1]
        self.frame_bytes = int(before("-ac")) * BYTES[before("-f")]
        self.rate = int(before("-ar"))
        self.fifo = os.path.join(work, "alone.fifo")
        if os.path.exists(self.fifo):
            os.unlink(self.fifo)
        os.mkfifo(self.fifo)
        self.args[pipe + 1] = self.fifo
        self.out = os.path.join(work, "alone" + os.path.splitext(args[-1])[1])
        self.args[-1] = self.out
        self.log = os.path.join(work, "alone.log")

    def record(self, seconds, wait_for_sound=False):
        """With `wait_for_sound`, "q" waits (as the stop used to) until FFmpeg's statistics
        show it has written as far as the click."""
        done = threading.Event()

        def feed():
            with open(self.fifo, "wb", buffering=0) as w:  # waits for FFmpeg to open it
                t0, sent = time.monotonic(), 0
                while not done.is_set():
                    due = int((time.monotonic() - t0) * self.rate)
                    if due > sent:
                        try:
                            w.write(b"\0" * ((due - sent) * self.frame_bytes))
                        except BrokenPipeError:
                            return
                        sent = due
                    time.sleep(0.005)
        feeder = threading.Thread(target=feed)
        feeder.start()
        with open(self.log, "wb") as err:
            p = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=err, preexec_fn=lambda: os.sched_setaffinity(0, self.cores))
        time.sleep(seconds)
        clicked = time.time()
        t0 = time.monotonic()
        at = clicked - first_frame_wall(self.log)
        if wait_for_sound:
            # The old stop's rule: the target is the picture taken in plus a statistics
            # period, or the sound fed plus the muxer's margin; a lag of under one and a half
            # periods was not waited for.
            frames, written = statistics_line(self.log)
            target = max(frames / 30 + 0.5, at + 0.1)
            if target - written >= 0.75:
                while statistics_line(self.log)[1] < target and time.monotonic() - t0 < 30:
                    time.sleep(0.1)
        p.stdin.write(b"q")
        p.stdin.close()
        p.wait(timeout=120)
        took = time.monotonic() - t0
        done.set()
        feeder.join()
        return at, took, stream_ends(self.out)


def statistics_line(log_path):
    """Frames and written seconds of FFmpeg's latest statistics line."""
    with open(log_path, encoding="utf-8", errors="replace") as f:
        found = re.findall(r"frame=\s*(\d+).*?time=(\d+):(\d+):(\d+\.\d+)", f.read())
    if not found:
        return 0, 0.0
    frames, h, m, sec = found[-1]
    return int(frames), int(h) * 3600 + int(m) * 60 + float(sec)


def ours(s, out, codec, quality, size, seconds):
    ok, started = s.invoke("start_recording", {"config": config(
        out, format=FORMATS[codec], codec=codec, quality=quality, resolution=size, fps=30,
        audioSystem=True)})
    if not ok:
        raise RuntimeError(started)
    [child] = children(s.proc.pid, "ffmpeg", "-y")
    args = cmdline(child)[:-1]  # the program and its arguments
    time.sleep(seconds)
    log = os.path.join(s.log_dir, "ffmpeg.log")
    clicked = time.time()
    t0 = time.monotonic()
    ok, stopped = s.invoke("stop_recording")
    took = time.monotonic() - t0
    if not ok:
        raise RuntimeError(stopped)
    at = clicked - first_frame_wall(log)
    ends = stream_ends(stopped["path"])
    os.remove(stopped["path"])
    return args, (at, took, ends)


X264 = {"low": ("ultrafast", "28"), "medium": ("fast", "23"), "high": ("medium", "18")}


def ssr_log_time(log, text):
    """The wall-clock time of the last line of SimpleScreenRecorder's log holding `text`."""
    with open(log, encoding="utf-8", errors="replace") as f:
        stamps = [ln[:23] for ln in f if text in ln]
    if not stamps:
        raise RuntimeError(f"no {text!r} in {log}")
    return datetime.datetime.strptime(stamps[-1], "%Y-%m-%d %H:%M:%S.%f").timestamp()


def ssr(work, quality, seconds, cores):
    """SimpleScreenRecorder (headless: a settings file, `--no-systray --start-hidden`, the
    stdin commands) with libx264 at the quality's preset and CRF, no B-frames as ours, and
    the default sink's monitor as AAC, into MP4; "record-save" is the click. Its log stamps
    each step: the stop lasts until its page has stopped (the file written). Where its file
    starts is not logged (it begins once the sound has arrived, a second or so after the
    grabbing), so the picture's end is its grabbing's end in the log, and the sound's end is
    placed against the picture's in the file."""
    preset, crf = X264[quality]
    w, h = subprocess.run(["xdpyinfo"], capture_output=True, text=True,
                          check=True).stdout.split("dimensions:")[1].split()[0].split("x")
    sink = subprocess.run(["pactl", "get-default-sink"], capture_output=True, text=True,
                          check=True).stdout.strip()
    path, conf, log = (os.path.join(work, n) for n in ("ssr.mp4", "ssr.conf", "ssr.log"))
    if os.path.exists(log):
        os.unlink(log)  # it appends, and the lines read here are this run's
    with open(conf, "w", encoding="utf-8") as f:
        f.write(f"""[input]
audio_enabled=true
audio_backend=pulseaudio
audio_pulseaudio_source={sink}.monitor
video_area=fixed
video_x=0
video_y=0
video_w={w}
video_h={h}
video_frame_rate=30
video_record_cursor=false
video_scale=false

[output]
file={path}
add_timestamp=false
separate_files=false
container=mp4
video_codec=other
video_codec_av=libx264
video_kbit_rate=0
video_options="preset={preset},crf={crf},bf=0"
video_allow_frame_skipping=false
audio_codec=aac
audio_kbit_rate=128

[welcome]
skip_page=true
""")
    p = subprocess.Popen(["simplescreenrecorder", f"--settingsfile={conf}", f"--logfile={log}",
                          "--no-systray", "--start-hidden"], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=dict(os.environ, HOME=work, QT_QPA_PLATFORM="xcb"),
                         preexec_fn=lambda: os.sched_setaffinity(0, cores))
    try:
        time.sleep(3.0)  # its window and settings are up
        p.stdin.write(b"record-start\n")
        p.stdin.flush()
        time.sleep(seconds)
        p.stdin.write(b"record-save\n")
        p.stdin.flush()
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                ssr_log_time(log, "[PageRecord::StopPage] Stopped page.")
                break
            except (RuntimeError, OSError):
                time.sleep(0.1)
        saved = ssr_log_time(log, "Received command 'record-save'")
        took = ssr_log_time(log, "[PageRecord::StopPage] Stopped page.") - saved
        grabbed = ssr_log_time(log, "[X11Input::InputThread] Input thread stopped.") - saved
        p.stdin.write(b"quit\n")
        p.stdin.flush()
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    ends = stream_ends(path)
    os.remove(path)
    # As (click's place, stop, ends) with the click where the picture ends less the grabbing's
    # time after it.
    at = ends.get("video", 0) - grabbed
    return at, took, ends


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--codecs", default="h264,h265,vp9,mpeg4")
    ap.add_argument("--qualities", default="low,medium,high")
    ap.add_argument("--size", default="1080p")
    ap.add_argument("--busy", action="store_true", help="a busy loop on the same cores")
    a = ap.parse_args()
    cores = {int(c) for c in a.cores.split(",")}
    others = set(range(os.cpu_count() or 1)) - cores or cores

    work = tempfile.mkdtemp(prefix="ekr-stop-bench-")
    screen = moving_picture(others, False)
    screen.__enter__()
    tone = subprocess.run(["pactl", "load-module", "module-sine", "frequency=440"],
                          capture_output=True, text=True).stdout.strip()
    s = Server(preexec_fn=lambda: os.sched_setaffinity(0, cores))
    rows, ssr_rows = [], []
    try:
        for codec in a.codecs.split(","):
            for quality in a.qualities.split(","):
                cell = {"ours": [], "alone": [], "old q": [], "old wait": []}
                with_ssr = codec == "h264" and shutil.which("simplescreenrecorder")
                if with_ssr:
                    cell["ssr"] = []
                for _ in range(a.runs):
                    hog = busy_loop(cores) if a.busy else None
                    try:
                        args, run = ours(s, work, codec, quality, a.size, a.seconds)
                        cell["ours"].append(run)
                        cell["alone"].append(FfmpegAlone(args, work, cores).record(a.seconds))
                        old = old_arguments(args)
                        cell["old q"].append(FfmpegAlone(old, work, cores).record(a.seconds))
                        cell["old wait"].append(
                            FfmpegAlone(old, work, cores).record(a.seconds, True))
                        if with_ssr:
                            cell["ssr"].append(ssr(work, quality, a.seconds, cores))
                    finally:
                        if hog:
                            hog.kill()
                            hog.wait()
                    for who in cell:
                        at, took, ends = cell[who][-1]
                        print(f"  {codec} {quality} {who}: click at {at:.2f} s, picture "
                              f"{ends.get('video', 0) - at:+.2f} s, sound "
                              f"{ends.get('audio', 0) - at:+.2f} s, stop {took:.2f} s", flush=True)
                med = statistics.median

                def figures(runs):
                    return (med(e.get("video", 0) - at for at, _, e in runs),
                            med(e.get("audio", 0) - at for at, _, e in runs),
                            med(took for _, took, _ in runs))
                rows.append((codec, quality, *(figures(cell[k]) for k in
                                               ("ours", "alone", "old q", "old wait"))))
                if with_ssr:
                    ssr_rows.append((codec, quality, figures(cell["ours"]),
                                     figures(cell["ssr"])))
    finally:
        s.close()
        screen.__exit__(None, None, None)
        if tone:
            subprocess.run(["pactl", "unload-module", tone])
        shutil.rmtree(work, ignore_errors=True)
    print()
    print(f"Medians of {a.runs} runs; recorder on cores {a.cores}"
          f"{', busy loop beside' if a.busy else ''}, {a.seconds:g} s recordings, {a.size} "
          f"30 fps, moving picture, system sound. Picture and sound ends against the click (+ "
          f"past it, - before it), and the stop's time.")
    print("FFmpeg alone: our arguments, \"q\" at the click. Old: the arguments before the "
          "picture joined the sound's graph, \"q\" at the click, or after waiting until "
          "FFmpeg has written the sound up to the click (as the stop used to).")
    print("| codec | quality | picture | sound | stop | FFmpeg alone: stop | ratio | old, q: "
          "sound | old, waiting: stop | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for codec, quality, (v, au, st), (_, _, ast), (_, oau, _), (_, _, wst) in rows:
        print(f"| {codec} | {quality} | {v:+.2f} s | {au:+.2f} s | {st:.2f} s | {ast:.2f} s | "
              f"{st / ast:.2f} | {oau:+.2f} s | {wst:.2f} s | {st / wst:.2f} |")
    if ssr_rows:
        print()
        print("SimpleScreenRecorder, same libx264 preset and CRF, no B-frames, system sound as "
              "AAC in MP4, \"record-save\" at the click (its picture's end is where its log says "
              "the grabbing stopped; its sound's end is placed against its picture's in the "
              "file):")
        print("| codec | quality | ours: picture | sound | stop | SSR: picture | sound | stop | "
              "stop / SSR's |")
        print("|---|---|---|---|---|---|---|---|---|")
        for codec, quality, (v, au, st), (sv, sau, sst) in ssr_rows:
            print(f"| {codec} | {quality} | {v:+.2f} s | {au:+.2f} s | {st:.2f} s | {sv:+.2f} s | "
                  f"{sau:+.2f} s | {sst:.2f} s | {st / sst:.2f} |")
    print("goals: picture and sound end within 0.3 s of the click, the sound whole up to it; "
          "stop within 1 s where the encoder allows")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
