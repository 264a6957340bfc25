#!/usr/bin/env python3
"""Lip sync of a recording made through a real `ekranolog serve` (run inside
scripts/with-desktop, which bench/run.sh does).

While recording, the screen flashes white and a beep is played at known instants: at the
start, then every --every seconds, and shortly before the stop (how: tests/e2e/avsync.py).

Sources: "system" beeps into the default sink, recorded as system audio; "mic" beeps into
a sink of its own whose monitor is remapped into a microphone, recorded as the microphone.

--wayland: the same on a private Wayland desktop (scripts/with-wayland, started by this
script: sway without a screen, the ScreenCast portal, PipeWire, PulseAudio). The flashing
window is an X window shown through sway's Xwayland, so the compositor's delay in showing it
is part of the figure, as it is of what a user sees.

--gnome: the same on a private GNOME desktop (scripts/with-gnome with mutter's Xwayland,
started by this script: headless mutter, GNOME's ScreenCast portal, PipeWire, PulseAudio),
the flashing window an X window through mutter's Xwayland. GNOME's share dialog is answered
at the first start with the pointer of tests/gnome (its grant is kept for the rest).

--pauses N: the recording is N + 1 runs of equal length with a pause of 2 s between them,
each run with its own flashes and beeps, so the figures after each resume show beside the
first run's.

--busy 0,2: each source recorded at rest, then with two busy loops beside it on the cores
this bench is given (run it under `taskset -c` to hold it to a few), as a build beside a
recording would be; the figures at rest are the baseline of the same run.

Usage: sync_bench.py [--seconds 300] [--every 60] [--sources system,mic] [--codec h264]
                     [--wayland | --gnome] [--pauses 0] [--busy 0,2]"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from avsync import Beeper, event, sync_errors  # noqa: E402
from ekr import Painter, Server, config  # noqa: E402

MIC_SINK = "ekr_sync_mic_sink"
MIC_NAME = "Bench_mikrofon"
# The Wayland desktop's one output, the size of the X11 bench's screen.
WL_SCREEN = "1920x1080"
PAUSE_S = 2.0


def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def start(s, cfg, flasher):
    """start_recording's answer. On Wayland the start waits for the desktop's first frame,
    which the portal sends only once the screen changes: the window shifts between two
    near-black levels until the start answers."""
    if not os.environ.get("WAYLAND_DISPLAY"):
        return s.invoke("start_recording", {"config": cfg})
    if os.environ.get("EKR_GNOME_DIR"):
        # GNOME sends a cast's first frame at once; its dialog asks at the first start only.
        sys.path.insert(0, os.path.join(HERE, "..", "tests", "gnome"))
        from test_gnome import Call, answer_dialog
        call = Call(s, "start_recording", {"config": cfg})
        answer_dialog(call, "share", row=0)
        call.wait(60)
        return call.answer
    answer = []
    t = threading.Thread(target=lambda: answer.append(
        s.invoke("start_recording", {"config": cfg})))
    t.start()
    level = 0
    while t.is_alive():
        level ^= 2
        flasher.paint(level)
        time.sleep(0.05)
    t.join()
    flasher.paint(0)
    return answer[0]


def record(s, out, source, seconds, every, codec, fps, flasher, pauses=0):
    over = {"codec": codec, "fps": fps, "resolution": "720p", "quality": "high"}
    if source == "system":
        over["audioSystem"] = True
        sink = None
    else:
        over.update(audioMic=True, micDevice=MIC_NAME)
        sink = MIC_SINK
    beeper = Beeper(sink)
    ffmpeg_log = os.path.join(s.log_dir, "ffmpeg.log")
    app_log = os.path.join(s.log_dir, "Ekranolog.log")
    log_from = os.path.getsize(app_log) if os.path.exists(app_log) else 0
    try:
        ok, r = start(s, config(out, **over), flasher)
        if not ok:
            raise RuntimeError(r)
        played = []
        # With pauses, the recording is pauses + 1 runs of equal length, each with the
        # events of its own time line; a pause of PAUSE_S comes between two runs.
        run = seconds / (pauses + 1)
        for k in range(pauses + 1):
            if k > 0:
                toggle(s, True)
                time.sleep(PAUSE_S)
                toggle(s, False)
            began = time.monotonic()
            marks = [3.0] + [t for t in range(every, int(run) - 8, every)] + [run - 4.0]
            for m in marks:
                wait = began + m - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                played.append(event(flasher, beeper))
            time.sleep(max(0.0, began + run - time.monotonic()))
        ok, r = s.invoke("stop_recording")
        if not ok:
            raise RuntimeError(r)
    finally:
        beeper.close()
    path = r["path"]
    rows, seen_v, seen_a = sync_errors(path, fps, played)
    if len(rows) < len(played):
        print(f"  {source}: {len(played)} events, found {len(seen_v)} flashes and "
              f"{len(seen_a)} beeps, {len(rows)} paired: {seen_v} {seen_a}", flush=True)
    os.unlink(path)
    return (rows, os.getloadavg()[0], dup_drop(ffmpeg_log), left_out_ms(app_log, log_from),
            portal_summary(app_log, log_from))


def toggle(s, paused):
    ok, r = s.invoke("toggle_pause")
    if not ok or r["paused"] != paused:
        raise RuntimeError(f"toggle_pause: {r}")


def dup_drop(log_path):
    """FFmpeg's last count of repeated and dropped frames in its log, which each start begins
    afresh: a constant-rate output places the picture a whole frame late after each repeat,
    until a drop puts it back, which moves the figures above by a frame at a time."""
    with open(log_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    found = re.findall(r"dup=(\d+) drop=(\d+)", text)
    return tuple(map(int, found[-1])) if found else (0, 0)


def portal_summary(log_path, offset):
    """What the program logged of the desktop's frames at this recording's stop (Wayland):
    how many came, how many went to FFmpeg, and how late they came where it says."""
    with open(log_path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", "replace")
    found = re.findall(r"obraz z portalu: (\d+ klatek od pulpitu.*)", text)
    return found[-1] if found else ""


def left_out_ms(log_path, offset):
    """Sound the capture left out of this recording's track because it came beyond real
    time (a device whose clock runs fast against the system's): it shows as sound moving
    later over the recording, by up to the 20 ms the capture allows before it cuts."""
    with open(log_path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", "replace")
    return sum(int(m) for m in re.findall(r"pominięto (\d+) ms dźwięku", text))


def busy_loops(n):
    """N processes spinning on this process's cores, until killed."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def stop_all(procs):
    for p in procs:
        p.kill()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=300)
    ap.add_argument("--every", type=int, default=60)
    ap.add_argument("--sources", default="system,mic")
    ap.add_argument("--codec", default="h264")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--wayland", action="store_true")
    ap.add_argument("--gnome", action="store_true")
    ap.add_argument("--pauses", type=int, default=0)
    ap.add_argument("--busy", default="0", help="busy loops beside, one run per number")
    a = ap.parse_args()
    if a.wayland and not os.environ.get("EKR_WL_DIR"):
        env = dict(os.environ, EKR_XWAYLAND="1", EKR_SCREEN=WL_SCREEN)
        env.pop("EKR_OUTPUTS", None)
        sys.exit(subprocess.run([os.path.join(HERE, "..", "scripts", "with-wayland"),
                                 sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                env=env).returncode)
    if a.gnome and not os.environ.get("EKR_GNOME_DIR"):
        env = dict(os.environ, EKR_XWAYLAND="1", EKR_SCREEN=WL_SCREEN, EKR_MONITORS="1")
        sys.exit(subprocess.run([os.path.join(HERE, "..", "scripts", "with-gnome"),
                                 sys.executable, os.path.abspath(__file__), *sys.argv[1:]],
                                env=env).returncode)
    if a.wayland:
        # The portal's chooser shares the first output; the window goes there too.
        subprocess.run(["swaymsg", "focus", "output", "HEADLESS-1"], check=True,
                       capture_output=True)
    out = tempfile.mkdtemp(prefix="ekr-sync-")
    modules = [pactl("load-module", "module-null-sink", f"sink_name={MIC_SINK}"),
               pactl("load-module", "module-remap-source", f"master={MIC_SINK}.monitor",
                     "source_name=ekr_sync_mic",
                     f"source_properties=device.description={MIC_NAME}")]
    flasher = Painter()
    s = Server()
    results = {}
    loops = []
    try:
        for busy in map(int, a.busy.split(",")):
            loops = busy_loops(busy)
            for source in a.sources.split(","):
                results[busy, source] = record(s, out, source, a.seconds, a.every, a.codec,
                                               a.fps, flasher, a.pauses)
            stop_all(loops)
            loops = []
    finally:
        stop_all(loops)
        s.close()
        flasher.close()
        if "test_gnome" in sys.modules:
            sys.modules["test_gnome"].Devices.close()
        for m in reversed(modules):
            pactl("unload-module", m)
        shutil.rmtree(out, ignore_errors=True)
    desktop = ("Wayland (portal, PipeWire, Xwayland window)" if a.wayland else
               "GNOME (mutter, its portal, PipeWire, Xwayland window)" if a.gnome else "X11")
    cores = ",".join(map(str, sorted(os.sched_getaffinity(0))))
    print(f"\nsound - picture, ms (positive: sound late), {desktop}, {a.codec} {a.fps} fps, "
          f"{a.seconds:g} s recording"
          + (f" with {a.pauses} pauses of {PAUSE_S:g} s (times are of the file)" if a.pauses else "")
          + f", cores {cores}; goal |error| <= 45 ms")
    for (busy, source), (rows, load, (dup, drop), left_out, portal) in results.items():
        text = ", ".join(f"{e:+.0f} @ {v:.0f}s" for v, e in rows)
        worst = max((abs(e) for _, e in rows), default=float("nan"))
        beside = f"{busy} busy loops" if busy else "at rest"
        print(f"  {source:<7} {beside:<13} {text}   (worst {worst:.0f}; load average {load:.2f}; "
              f"FFmpeg dup={dup} drop={drop}; sound left out {left_out} ms)")
        if portal:
            print(f"          the desktop's frames: {portal}")
        if a.pauses and rows:
            # After a resume the sound is placed as at the start: against the first event.
            shift = max(abs(e - rows[0][1]) for _, e in rows)
            print(f"          largest change from the first event: {shift:.0f} ms")


if __name__ == "__main__":
    main()
