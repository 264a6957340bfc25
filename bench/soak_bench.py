#!/usr/bin/env python3
"""One long recording through a real `ekranolog serve`: whether anything grows.

H.264 1080p30 of a 1920x1080 private desktop (scripts/with-desktop, which this script starts
when it runs outside one) with system sound and microphone mixed: a quiet tone plays into
the default sink and into a sink whose monitor is remapped into the microphone, and a small
moving test pattern keeps the picture changing.

Measured:
- the resident memory and open descriptors of `ekranolog serve` and of its FFmpeg at the
  start and every --every minutes (they should stay flat);
- sound against picture at the start and at the end (flash and beep, tests/e2e/avsync.py;
  goal within 45 ms), each source in turn;
- the file's size against what the program estimates before the start: a second server,
  told that only a little space beyond its floor is free (EKRANOLOG_MIN_FREE_MB), warns how
  long the rest lasts; its log gives the seconds, hence the bytes per second it assumes;
- the picture's frames against what the length asks for, the stop's time, FFmpeg's dup/drop.

Usage: soak_bench.py [--minutes 60] [--every 10] [--quality medium] [--cores 2,3]"""
import argparse
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from avsync import Beeper, event, sync_errors  # noqa: E402
from ekr import Painter, Server, children, config  # noqa: E402

SCREEN = "1920x1080"
MIC_SINK = "ekr_soak_mic_sink"
MIC_NAME = "Soak_mikrofon"
FPS = 30
# Events: (seconds into the recording or, negative, before its end, source).
EVENTS = [(3, "system"), (5, "mic"), (7, "system"), (9, "mic")]
END_EVENTS = [(-14, "system"), (-12, "mic"), (-10, "system"), (-8, "mic")]


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def quiet_tone(sink, frequency):
    """A steady tone well below the beeps' threshold (the analysis looks for RMS > 0.05)."""
    module = pactl("load-module", "module-sine", f"sink={sink}", f"frequency={frequency}")
    inputs = json.loads(pactl("-f", "json", "list", "sink-inputs"))
    for i in inputs:
        if str(i.get("owner_module")) == module:
            pactl("set-sink-input-volume", str(i["index"]), "25%")
    return module


def process_figures(pid):
    """(resident MB, open descriptors, threads) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            status = f.read()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None
    rss = int(re.search(r"VmRSS:\s+(\d+)", status).group(1)) / 1024
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    return rss, fds, threads


def recording_ffmpeg(server_pid):
    found = children(server_pid, "ffmpeg", "x11grab")
    return found[0] if found else None


def estimated_rate(cfg_over, out_dir):
    """Bytes per second the program assumes for this recording, from its low-space warning:
    a server whose floor leaves it 100 MB, whose start then says how long they last."""
    probe_dir = tempfile.mkdtemp(prefix="ekr-soak-probe-", dir=out_dir)
    st = os.statvfs(probe_dir)
    free_mb = st.f_bavail * st.f_frsize >> 20
    floor_mb = free_mb - 100
    s = Server(env={"EKRANOLOG_MIN_FREE_MB": str(floor_mb)})
    try:
        ok, r = s.invoke("start_recording", {"config": config(probe_dir, **cfg_over)})
        if not ok:
            raise RuntimeError(f"probe start: {r}")
        shown = r.get("warning", "") if isinstance(r, dict) else ""
        s.invoke("stop_recording")
        text = s.app_log()
    finally:
        s.close()
        shutil.rmtree(probe_dir, ignore_errors=True)
    m = re.search(r"mało miejsca w .*?: (\d+) MB wolne, około (\d+) s nagrywania", text)
    if not m:
        raise RuntimeError("the probe's start gave no estimate: " + shown)
    program_free_mb, seconds = int(m.group(1)), int(m.group(2))
    return ((program_free_mb - floor_mb) << 20) / max(seconds, 1), shown


def video_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                          "-show_entries", "stream=nb_read_packets:format=duration", "-of",
                          "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    return int(info["streams"][0]["nb_read_packets"]), float(info["format"]["duration"])


def dup_drop(log_path):
    with open(log_path, "rb") as f:
        found = re.findall(rb"dup=(\d+) drop=(\d+)", f.read())
    return tuple(map(int, found[-1])) if found else (0, 0)


@contextlib.contextmanager
def moving_square():
    """A 640x360 moving test pattern in the middle of the screen, under the flash window."""
    player = subprocess.Popen(
        ["ffplay", "-v", "quiet", "-noborder", "-left", "640", "-top", "360", "-x", "640",
         "-y", "360", "-an", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)
        yield
    finally:
        player.kill()
        player.wait()


def play_events(began, length, events, beepers):
    """Flash and beep at each event's instant; the painter's window lies over everything
    while they play and is gone between (the moving pattern shows then)."""
    flasher = Painter()
    played = []
    try:
        for at, source in events:
            when = began + (at if at >= 0 else length + at)
            wait = when - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            played.append((source, event(flasher, beepers[source])))
    finally:
        flasher.close()
    return played


def errors(path, played, span):
    rows, seen_v, seen_a = sync_errors(path, FPS, [p for _, p in played], span)
    if len(rows) < len(played):
        print(f"  {len(played)} events in {span}, found {len(seen_v)} flashes and "
              f"{len(seen_a)} beeps, {len(rows)} paired", flush=True)
    return [(source, v, e) for (source, _), (v, e) in zip(played, rows)]


def run(a):
    length = a.minutes * 60
    every = min(a.every * 60, length / 2)
    out = tempfile.mkdtemp(prefix="ekr-soak-")
    cores = {int(c) for c in a.cores.split(",")}
    os.sched_setaffinity(0, cores)  # everything this starts inherits it
    modules = [pactl("load-module", "module-null-sink", f"sink_name={MIC_SINK}"),
               pactl("load-module", "module-remap-source", f"master={MIC_SINK}.monitor",
                     "source_name=ekr_soak_mic",
                     f"source_properties=device.description={MIC_NAME}")]
    over = {"codec": "h264", "format": "mp4", "resolution": "1080p", "quality": a.quality,
            "fps": FPS, "audioSystem": True, "audioMic": True, "micDevice": MIC_NAME}
    beepers = {}
    try:
        modules += [quiet_tone(pactl("get-default-sink"), 330), quiet_tone(MIC_SINK, 550)]
        rate, shown = estimated_rate(over, out)
        print(f"estimate: {rate / 1e6:.2f} MB/s assumed ({shown!r})", flush=True)
        beepers = {"system": Beeper(None), "mic": Beeper(MIC_SINK)}
        s = Server()
        samples = []
        try:
            with moving_square():
                ok, r = s.invoke("start_recording", {"config": config(out, **over)})
                if not ok:
                    raise RuntimeError(r)
                began = time.monotonic()
                ff = recording_ffmpeg(s.proc.pid)

                def sample():
                    t = time.monotonic() - began
                    samples.append((t, process_figures(s.proc.pid),
                                    process_figures(ff) if ff else None))
                    print(f"  {t / 60:5.1f} min  serve {fmt(samples[-1][1])}  "
                          f"ffmpeg {fmt(samples[-1][2])}", flush=True)

                sample()
                played_start = play_events(began, length, EVENTS, beepers)
                next_at = every
                while next_at < length - 20:
                    time.sleep(max(0.0, began + next_at - time.monotonic()))
                    sample()
                    next_at += every
                played_end = play_events(began, length, END_EVENTS, beepers)
                time.sleep(max(0.0, began + length - time.monotonic()))
                sample()
                clicked = time.monotonic()
                ok, r = s.invoke("stop_recording")
                stop_s = time.monotonic() - clicked
                if not ok:
                    raise RuntimeError(r)
            after = process_figures(s.proc.pid)
            dup, drop = dup_drop(os.path.join(s.log_dir, "ffmpeg.log"))
        finally:
            s.close()
        path = r["path"]
        size = os.path.getsize(path)
        frames, duration = video_frames(path)
        start_rows = errors(path, played_start, (0.0, 14.0))
        end_rows = errors(path, played_end, (max(0.0, length - 20.0), length + 5.0))
        if not a.keep:
            os.unlink(path)
    finally:
        for b in beepers.values():
            b.close()
        for m in reversed(modules):
            pactl("unload-module", m)
        if not a.keep:
            shutil.rmtree(out, ignore_errors=True)

    print(f"\nsoak: H.264 {a.quality} 1080p{FPS}, system sound + microphone, "
          f"{a.minutes:g} min, cores {a.cores}")
    print("  minute   serve RSS MB / fds / threads    ffmpeg RSS MB / fds / threads")
    for t, ours, theirs in samples:
        print(f"  {t / 60:6.1f}   {fmt(ours):<30} {fmt(theirs)}")
    print(f"  after the stop: serve {fmt(after)}")
    first, last = samples[0][1], samples[-1][1]
    if first and last:
        print(f"  serve at the end / at the start: RSS {last[0] / first[0]:.2f}, "
              f"descriptors {last[1]}/{first[1]}")
    if samples[1][2] and samples[-1][2]:
        print(f"  ffmpeg at the end / first sample after the start: RSS "
              f"{samples[-1][2][0] / samples[1][2][0]:.2f}, descriptors "
              f"{samples[-1][2][1]}/{samples[1][2][1]}")
    for name, rows in (("start", start_rows), ("end", end_rows)):
        text = ", ".join(f"{src} {e:+.0f} @ {v:.0f}s" for src, v, e in rows)
        worst = max((abs(e) for _, _, e in rows), default=float("nan"))
        print(f"  sound - picture at the {name}, ms (positive: sound late): {text} "
              f"(worst {worst:.0f}; goal <= 45)")
    print(f"  file {size / 1e6:.1f} MB = {size / duration / 1e6:.3f} MB/s over {duration:.1f} s; "
          f"the program's estimate {rate / 1e6:.3f} MB/s = {rate * duration / 1e6:.0f} MB "
          f"(file / estimate {size / (rate * duration):.2f})")
    print(f"  frames {frames} of {round(duration * FPS)} the length asks for "
          f"({frames / (duration * FPS):.3f}); FFmpeg dup={dup} drop={drop}; "
          f"stop took {stop_s:.2f} s")


def fmt(fig):
    return "gone" if fig is None else f"{fig[0]:.1f} / {fig[1]} / {fig[2]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--every", type=float, default=10)
    ap.add_argument("--quality", default="medium")
    ap.add_argument("--cores", default=",".join(map(str, sorted(os.sched_getaffinity(0)))))
    ap.add_argument("--keep", action="store_true", help="keep the recording")
    a = ap.parse_args()
    if not os.environ.get("PULSE_SERVER"):
        env = dict(os.environ, EKR_SCREEN=SCREEN)
        env.pop("EKR_MONITORS", None)
        sys.exit(subprocess.run([os.path.join(HERE, "..", "scripts", "with-desktop"),
                                 sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                env=env).returncode)
    run(a)


if __name__ == "__main__":
    main()
