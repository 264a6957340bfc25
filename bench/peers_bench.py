#!/usr/bin/env python3
"""Ekranolog beside other recorders with the same encoder settings: what a recorded second
costs and how many frames it keeps.

X11 (scripts/with-desktop, one 1920x1080 screen): `ekranolog serve`, FFmpeg alone with the
very arguments Ekranolog gave its FFmpeg (read from that FFmpeg's command line), and
SimpleScreenRecorder (headless: a settings file, `--no-systray --start-hidden`, the stdin
commands `record-start` / `record-save` / `quit`), and on X11 also the window program with
its page shown (`ekranolog`, started and stopped with `ekranolog --toggle`; its own process
and WebKit's page processes counted apart), and with --before BUILD the window program of
another build folder beside it, so that a change is measured against the old program in the
same run. Wayland (scripts/with-wayland, sway
without a screen, one 1920x1080 output): `ekranolog serve` through the ScreenCast portal and
wf-recorder. A recorder that is not installed is left out (`scripts/setup --bench` installs
them).

Every recorder: H.264 1080p30 from libx264 at Ekranolog's quality level (--quality; "high"
is preset medium, CRF 18), a keyframe a second, yuv420p, Matroska, no pointer, and no sound
(--sound: on X11 Ekranolog and SimpleScreenRecorder also record the system sound, AAC 128k,
with a tone playing; FFmpeg alone is then left out, since Ekranolog's FFmpeg reads the sound
from the pipe that Ekranolog's pump feeds);
the screen shows a moving test pattern (ffplay, full screen) on --player-cores while the
recorders run on --cores.

Per recorder: CPU seconds per recorded second (cores) of the recorder's own processes from
its start to the end of its stop (children it reaped included), and of the desktop's
processes (X server, or compositor, portal, PipeWire) above what the desktop spends showing
the same picture with nothing recording, measured in the same run; frames in the file
against the frames its length asks for; and the ratios to Ekranolog (serve), to FFmpeg alone
and to SimpleScreenRecorder on the same desktop.

On X11 also FFmpeg alone with Ekranolog's arguments less the scalers' flags at the head of
the picture's graph (FFmpeg's own conversion of x11grab's BGR0): the baseline of those flags.
--busy N: N busy loops on the recorders' cores while each records (a build beside).

Usage: peers_bench.py [--seconds 20] [--runs 2] [--quality high] [--cores 0,1]
                      [--player-cores 2,...] [--sides x11,wayland] [--busy 0]
                      [--before OTHER_BUILD_FOLDER] [--sound]"""
import argparse
import contextlib
import json
import re
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
from ekr import BIN, Server, config  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
SCREEN = "1920x1080"
FPS = 30
# The null sink scripts/with-desktop makes its default; --sound plays a tone into it.
SINK = "ekr_null"
# libx264 per quality level, as Ekranolog passes it (preset, CRF).
X264 = {"low": ("ultrafast", "28"), "medium": ("fast", "23"), "high": ("medium", "18")}


def stat_of(pid):
    with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
        text = f.read()
    comm = text[text.index("(") + 1:text.rindex(")")]
    return comm, text.rsplit(")", 1)[1].split()


def comm_of(pid):
    try:
        return stat_of(pid)[0]
    except OSError:
        return ""


def own_seconds(pid):
    """utime + stime of a process."""
    try:
        _, f = stat_of(pid)
    except OSError:
        return 0.0
    return (int(f[11]) + int(f[12])) / TICK


def with_reaped_seconds(pid):
    """utime + stime with the children it has reaped (cutime + cstime)."""
    _, f = stat_of(pid)
    return sum(int(v) for v in f[11:15]) / TICK


def descendants(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                kids.setdefault(int(stat_of(d)[1][1]), []).append(int(d))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            found.append(k)
            todo.append(k)
    return found


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


class Desktop:
    """The processes of the private desktop this runs in: the wrapper script's other
    children and theirs (X server, PulseAudio, or sway, PipeWire, the portal), and the
    Xwayland of this display, which wlroots starts detached."""

    def __init__(self):
        me = os.getpid()
        mine = set(descendants(me))
        self.pids = [p for p in descendants(os.getppid()) if p != me and p not in mine]
        display = os.environ.get("DISPLAY")
        for d in os.listdir("/proc"):
            if d.isdigit() and comm_of(d) == "Xwayland":
                with contextlib.suppress(OSError):
                    if display in cmdline(d):
                        self.pids.append(int(d))
        self.names = sorted(comm_of(p) for p in self.pids)

    def seconds(self):
        return sum(own_seconds(p) for p in self.pids)


def reaped_children_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def frames_of(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets,width,height:format=duration", "-of", "json", path],
        check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    s = info["streams"][0]
    return int(s["nb_read_packets"]), float(info["format"]["duration"]), (s["width"],
                                                                         s["height"])


def sound_of(path):
    """The sound stream's codec, or "none"."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=codec_name", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout.strip()
    return out or "none"


def x264_settings(path):
    """The fields of libx264's settings note (written into the stream) that the preset, the
    CRF and the options set."""
    with open(path, "rb") as f:
        head = f.read(1 << 20)
    m = re.search(rb"options: ([^\0]*)", head)
    if not m:
        return "?"
    fields = dict(kv.split("=", 1) for kv in m.group(1).decode("ascii", "replace").split()
                  if "=" in kv)
    return " ".join(f"{k}={fields.get(k, '?')}" for k in ("crf", "subme", "ref", "me",
                                                          "bframes", "keyint", "threads"))


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def wait_file(path, limit=30):
    deadline = time.monotonic() + limit
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        if time.monotonic() > deadline:
            raise RuntimeError(f"no file {path}")
        time.sleep(0.1)


def settled(pid, limit=30):
    """Waits until the server's start-up checks (short FFmpeg runs trying each hardware
    encoder) are over: no FFmpeg under it for a second."""
    deadline = time.monotonic() + limit
    quiet_since = time.monotonic()
    while time.monotonic() < deadline:
        if any(comm_of(p) == "ffmpeg" for p in descendants(pid)):
            quiet_since = time.monotonic()
        elif time.monotonic() - quiet_since > 1.0:
            return
        time.sleep(0.1)


def record_ekranolog(a, out, found):
    """Serve's CPU with its reaped FFmpeg, from just before the start to after the stop."""
    s = Server(preexec_fn=pinned(a.cores_set))
    try:
        cfg = config(out, codec="h264", format="mkv", quality=a.quality, fps=FPS,
                     resolution="native", audioSystem=a.sound)
        settled(s.proc.pid)
        cpu0, own0 = with_reaped_seconds(s.proc.pid), own_seconds(s.proc.pid)
        ok, started = s.invoke("start_recording", {"config": cfg})
        if not ok:
            raise RuntimeError(started)
        ff = [p for p in descendants(s.proc.pid) if comm_of(p) == "ffmpeg"]
        if ff and "args" not in found:
            found["args"] = cmdline(ff[0])
        time.sleep(a.seconds)
        ok, stopped = s.invoke("stop_recording")
        if not ok:
            raise RuntimeError(stopped)
        time.sleep(0.3)  # FFmpeg reaped
        cpu = with_reaped_seconds(s.proc.pid) - cpu0
        found["serve"] = own_seconds(s.proc.pid) - own0  # the rest is the FFmpeg runs it reaped
        return cpu, stopped["path"]
    finally:
        s.close()


def record_window(a, out, found, program=BIN):
    """The window program with its page shown, as a user records from it: started and
    stopped with `ekranolog --toggle` (what its button does), with settings that match the
    other recorders. Its own process, the page's (WebKit's web and network processes, alive
    throughout) and the FFmpeg runs it reaped, from just before the start to after the
    stop."""
    home = tempfile.mkdtemp(prefix="ekr-window-", dir=out)
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_RUNTIME_DIR=os.path.join(home, "run"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    os.makedirs(os.path.join(env["XDG_CONFIG_HOME"], "ekranolog"))
    with open(os.path.join(env["XDG_CONFIG_HOME"], "ekranolog", "settings.json"), "w",
              encoding="utf-8") as f:
        json.dump({"source": "screen", "codec": "h264", "format": "mkv", "quality": a.quality,
                   "fps": FPS, "resolution": "native", "audioSystem": a.sound,
                   "audioMic": False, "outputDir": out}, f)
    p = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=pinned(a.cores_set))

    def toggle():
        r = subprocess.run([program, "--toggle"], env=env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"--toggle: {r.stdout}{r.stderr}")
        return r.stdout

    def page_processes():
        return {q: own_seconds(q) for q in descendants(p.pid) if comm_of(q) != "ffmpeg"}

    try:
        deadline = time.monotonic() + 60
        while not subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid),
                                  "--name", "^Ekranolog$"], capture_output=True).stdout:
            if p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the window did not show")
            time.sleep(0.2)
        settled(p.pid)
        time.sleep(2.0)  # the page drawn and idle
        cpu0, own0, page0 = with_reaped_seconds(p.pid), own_seconds(p.pid), page_processes()
        toggle()
        time.sleep(a.seconds)
        said = toggle()
        time.sleep(0.3)
        page1 = page_processes()
        page = sum(v - page0.get(q, 0.0) for q, v in page1.items())
        found["window"] = own_seconds(p.pid) - own0
        found["page"] = page
        cpu = with_reaped_seconds(p.pid) - cpu0 + page
        m = re.search(r"Nagranie zapisane: (.+)", said)
        if not m:
            raise RuntimeError(f"the stop said: {said}")
        return cpu, m.group(1).strip()
    finally:
        p.terminate()
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def record_window_before(a, out, found):
    return record_window(a, out, found, os.path.join(a.before, "ekranolog"))


def record_ffmpeg(a, out, found):
    """FFmpeg alone with the arguments Ekranolog gave its own, into a file of ours."""
    args = list(found["args"])
    path = os.path.join(out, "ffmpeg-alone.mkv")
    args[-1] = path
    cpu0 = reaped_children_seconds()
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=pinned(a.cores_set))
    time.sleep(a.seconds)
    p.communicate(b"q", timeout=60)
    return reaped_children_seconds() - cpu0, path


def default_scalers(args):
    """Ekranolog's arguments without the scalers' flags at the head of the picture's graph:
    FFmpeg's own conversion of x11grab's BGR0, the baseline of those flags."""
    args = list(args)
    i = args.index("-vf")
    graph = args[i + 1]
    if graph.startswith("sws_flags="):
        graph = graph[graph.index(";") + 1:]
    if graph == "null":
        del args[i:i + 2]
    else:
        args[i + 1] = graph
    return args


def record_ffmpeg_default_scalers(a, out, found):
    return record_ffmpeg(a, out, dict(found, args=default_scalers(found["args"])))


def ssr_settings(a, path, file):
    """Its own H.264 choice takes no further options (B-frames stay on), so libx264 is
    named as "other" with every option spelled out; the quotes keep the commas in one
    value."""
    preset, crf = X264[a.quality]
    w, h = SCREEN.split("x")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"""[input]
audio_enabled={"true" if a.sound else "false"}
audio_backend=pulseaudio
audio_pulseaudio_source={SINK}.monitor
video_area=fixed
video_x=0
video_y=0
video_w={w}
video_h={h}
video_frame_rate={FPS}
video_record_cursor=false
video_scale=false

[output]
file={file}
add_timestamp=false
separate_files=false
container=mkv
video_codec=other
video_codec_av=libx264
video_kbit_rate=0
video_options="preset={preset},crf={crf},bf=0"
video_allow_frame_skipping=false
audio_codec=other
audio_codec_av=aac
audio_kbit_rate=128

[welcome]
skip_page=true
""")


def record_ssr(a, out, found):
    """SimpleScreenRecorder from `record-start` until `record-save` has written the file."""
    path = os.path.join(out, "ssr.mkv")
    settings = os.path.join(out, "ssr.conf")
    ssr_settings(a, settings, path)
    env = dict(os.environ, HOME=out, QT_QPA_PLATFORM="xcb")
    p = subprocess.Popen(["simplescreenrecorder", f"--settingsfile={settings}",
                          f"--logfile={os.path.join(out, 'ssr.log')}", "--no-systray",
                          "--start-hidden"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env, preexec_fn=pinned(a.cores_set))
    try:
        time.sleep(3.0)  # its window and settings are up
        cpu0 = own_seconds(p.pid)
        p.stdin.write(b"record-start\n")
        p.stdin.flush()
        time.sleep(a.seconds)
        p.stdin.write(b"record-save\n")
        p.stdin.flush()
        wait_file(path)
        # The save is done when the file stops growing.
        size = -1
        while size != os.path.getsize(path):
            size = os.path.getsize(path)
            time.sleep(0.5)
        cpu = own_seconds(p.pid) - cpu0
        p.stdin.write(b"quit\n")
        p.stdin.flush()
        p.wait(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    return cpu, path


def record_wf(a, out, found):
    """wf-recorder on the first output, stopped with Ctrl+C as its help says."""
    preset, crf = X264[a.quality]
    path = os.path.join(out, "wf-recorder.mkv")
    cpu0 = reaped_children_seconds()
    p = subprocess.Popen(["wf-recorder", "-o", "HEADLESS-1", "-c", "libx264", "-x", "yuv420p",
                          "-p", f"preset={preset}", "-p", f"crf={crf}", "-b", "0",
                          "-f", path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, preexec_fn=pinned(a.cores_set))
    time.sleep(a.seconds)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=60)
    return reaped_children_seconds() - cpu0, path


RECORDERS = {"x11": [("Ekranolog", record_ekranolog, None),
                     ("Ekranolog, window", record_window, None),
                     ("Ekranolog, window, before", record_window_before, "--before"),
                     ("FFmpeg alone", record_ffmpeg, "ffmpeg"),
                     ("FFmpeg, default scaler", record_ffmpeg_default_scalers, "ffmpeg"),
                     ("SimpleScreenRecorder", record_ssr, "simplescreenrecorder")],
             "wayland": [("Ekranolog", record_ekranolog, None),
                         ("wf-recorder", record_wf, "wf-recorder")]}


def inside(side, a):
    """Every recorder of this desktop, --runs times alternated; one JSON line of figures."""
    if side == "wayland":
        subprocess.run(["swaymsg", "focus", "output", "HEADLESS-1"], check=True,
                       capture_output=True)
    w, h = SCREEN.split("x")
    player = subprocess.Popen(
        ["ffplay", "-v", "quiet", "-noborder", "-left", "0", "-top", "0", "-x", w, "-y", h,
         "-an", "-f", "lavfi", "-i", f"testsrc2=size={SCREEN}:rate={FPS}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=pinned(a.player_set))
    tone = None
    if a.sound:
        if side != "x11":
            raise SystemExit("--sound is measured on X11 only")
        tone = subprocess.run(["pactl", "load-module", "module-sine", f"sink={SINK}",
                               "frequency=440"], check=True, capture_output=True,
                              text=True).stdout.strip()
    results = {}
    out = tempfile.mkdtemp(prefix="ekr-peers-")
    found = {}
    try:
        time.sleep(2.0)
        desktop = Desktop()  # the player's connection made, so Xwayland is there
        # What the desktop spends showing the picture with nothing recording.
        d0 = desktop.seconds()
        time.sleep(a.seconds)
        idle = (desktop.seconds() - d0) / a.seconds
        for _ in range(a.runs):
            for name, record, program in RECORDERS[side]:
                if program == "--before":
                    if not a.before:
                        continue
                elif program and not shutil.which(program):
                    results.setdefault(name, None)
                    continue
                # With sound Ekranolog's FFmpeg reads it from the pipe its pump feeds: that
                # argument list does not run alone.
                if name.startswith("FFmpeg") and ("args" not in found or a.sound):
                    continue
                hogs = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                         preexec_fn=pinned(a.cores_set))
                        for _ in range(a.busy)]
                try:
                    t0, d0 = time.monotonic(), desktop.seconds()
                    cpu, path = record(a, out, found)
                    wall = time.monotonic() - t0
                finally:
                    for h in hogs:
                        h.kill()
                        h.wait()
                desk = (desktop.seconds() - d0) / wall - idle
                frames, seconds, size = frames_of(path)
                results.setdefault(name, []).append(
                    {"cpu": cpu / seconds, "desktop": desk, "frames": frames,
                     "seconds": seconds, "size": size, "x264": x264_settings(path),
                     "sound": sound_of(path),
                     **{k: found.pop(k) / seconds for k in ("serve", "window", "page")
                        if k in found}})
                os.unlink(path)
    finally:
        player.kill()
        player.wait()
        if tone:
            subprocess.run(["pactl", "unload-module", tone], check=False)
        shutil.rmtree(out, ignore_errors=True)
    print("RESULT " + json.dumps({"idle": idle, "results": results, "desktop": desktop.names,
                                  "args": found.get("args")}), flush=True)


def run_side(side, a):
    wrapper = "with-wayland" if side == "wayland" else "with-desktop"
    env = dict(os.environ, EKR_SCREEN=SCREEN, EKR_XWAYLAND="1")
    env.pop("EKR_OUTPUTS", None)
    env.pop("EKR_MONITORS", None)
    p = subprocess.run(
        [os.path.join(TOP, "scripts", wrapper), sys.executable, os.path.abspath(__file__),
         "--inside", side, *sys.argv[1:]], env=env, capture_output=True, text=True)
    lines = [ln for ln in p.stdout.splitlines() if ln.startswith("RESULT ")]
    if not lines:
        raise RuntimeError(f"{side} run failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    if p.returncode != 0:
        print(f"({side}: the desktop's tear-down said: {p.stderr.strip()[-300:]})")
    return json.loads(lines[-1][len("RESULT "):])


def report(side, r, a):
    med = statistics.median
    preset, crf = X264[a.quality]
    print(f"\n{side}: {SCREEN} at {FPS} fps, libx264 preset {preset} CRF {crf}, "
          f"{'system sound AAC 128k, ' if a.sound else 'no sound, '}"
          f"{a.seconds:g} s per recording, medians of {a.runs}"
          f"{f', {a.busy} busy loops beside' if a.busy else ''}; the desktop showing the "
          f"picture alone: {r['idle']:.2f} cores ({', '.join(r['desktop'])})")
    print(f"  {'':<26} {'recorder':>9} {'desktop+':>9} {'total':>7} {'/ Ekranolog':>12} "
          f"{'/ FFmpeg':>9} {'/ SSR':>6} {'frames kept':>12}   (cores per recorded second)")
    figures = {}
    for name, runs in r["results"].items():
        if runs is None:
            print(f"  {name:<26} not installed (scripts/setup --bench)")
            continue
        own, desk = med(x["cpu"] for x in runs), med(x["desktop"] for x in runs)
        kept = med(x["frames"] / (x["seconds"] * FPS) for x in runs)
        figures[name] = (own, desk, kept, runs)

    def total(name):
        if name not in figures:
            return None
        own, desk = figures[name][:2]
        return own + max(desk, 0.0)

    bases = [total(n) for n in ("Ekranolog", "FFmpeg alone", "SimpleScreenRecorder")]
    for name, (own, desk, kept, runs) in figures.items():
        ratios = [f"{total(name) / b:.2f}" if b else "-" for b in bases]
        sizes = ",".join(sorted({f"{x['size'][0]}x{x['size'][1]}" for x in runs}))
        settings = "; ".join(sorted({x["x264"] for x in runs}))
        print(f"  {name:<26} {own:>9.2f} {desk:>9.2f} {total(name):>7.2f} {ratios[0]:>12} "
              f"{ratios[1]:>9} {ratios[2]:>6} {kept:>11.1%}   ({sizes}; frames/asked: " +
              ", ".join(f"{x['frames']}/{round(x['seconds'] * FPS)}" for x in runs) + ")")
        sound = ",".join(sorted({x.get("sound", "?") for x in runs}))
        print(f"  {'':<26} x264: {settings}; sound: {sound}")
        if name == "Ekranolog":
            print(f"  {'':<26} of which serve's own process: "
                  f"{med(x.get('serve', 0.0) for x in runs):.3f} cores")
        if name.startswith("Ekranolog, window"):
            print(f"  {'':<26} of which the window's own process: "
                  f"{med(x.get('window', 0.0) for x in runs):.3f} cores, the page's (WebKit): "
                  f"{med(x.get('page', 0.0) for x in runs):.3f} cores")
    if side == "x11" and r.get("args"):
        print("  FFmpeg's arguments (Ekranolog's, and FFmpeg alone's): " + " ".join(r["args"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--quality", default="high", choices=sorted(X264))
    # By default two cores for the recorders and the rest for the picture (the same two on
    # a machine with no more).
    mine = sorted(os.sched_getaffinity(0))
    ap.add_argument("--cores", default=",".join(map(str, mine[:2])))
    ap.add_argument("--player-cores", default=",".join(map(str, mine[2:] or mine[:2])))
    ap.add_argument("--sides", default="x11,wayland")
    ap.add_argument("--busy", type=int, default=0,
                    help="busy loops on the recorders' cores while each records")
    ap.add_argument("--before", default="",
                    help="another build folder whose window program records beside this one")
    ap.add_argument("--sound", action="store_true",
                    help="X11 only: Ekranolog and SimpleScreenRecorder also record the system "
                         "sound (AAC 128k) with a tone playing; no FFmpeg-alone rows")
    ap.add_argument("--inside", choices=["x11", "wayland"])
    a = ap.parse_args()
    a.cores_set = {int(c) for c in a.cores.split(",")}
    a.player_set = {int(c) for c in a.player_cores.split(",")}
    if a.inside:
        inside(a.inside, a)
        return
    for side in a.sides.split(","):
        report(side, run_side(side, a), a)


if __name__ == "__main__":
    main()
