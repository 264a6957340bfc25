"""Sound against picture in a recording: a beep played and a flash shown at the same
instant, then both found in the file.

The beep goes through a low-latency PulseAudio stream whose latency is read when the beep is
written, so the instant it is played is known; the flash (a full-screen X window turning
white, synced with the server) is timed to that instant. In the file: the first frame
showing the flash (less half a frame: the grab comes on average half a frame after it) and
the onset of the beep in the decoded track. The error of one event is
(beep - flash in the file) - (beep - flash as played); positive means the sound comes late."""
import array
import ctypes
import math
import re
import subprocess
import threading
import time

RATE = 48000
BEEP_S = 0.1
FLASH_S = 0.25


class SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32),
                ("channels", ctypes.c_uint8)]


class BufferAttr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in
                ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


class Beeper:
    """Plays silence continuously in 5 ms chunks; beep() plays a 1 kHz tone next and
    returns the instant it will be heard."""

    CHUNK = RATE // 200

    def __init__(self, sink):
        ps = ctypes.CDLL("libpulse-simple.so.0")
        ps.pa_simple_new.restype = ctypes.c_void_p
        ps.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                     ctypes.c_char_p, ctypes.c_char_p,
                                     ctypes.POINTER(SampleSpec), ctypes.c_void_p,
                                     ctypes.POINTER(BufferAttr), ctypes.POINTER(ctypes.c_int)]
        ps.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.POINTER(ctypes.c_int)]
        ps.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        ps.pa_simple_get_latency.restype = ctypes.c_uint64
        ps.pa_simple_free.argtypes = [ctypes.c_void_p]
        self.ps = ps
        spec = SampleSpec(5, RATE, 1)  # PA_SAMPLE_FLOAT32LE, mono
        none = 0xFFFFFFFF
        attr = BufferAttr(none, 4 * RATE // 50, none, none, none)  # 20 ms target
        err = ctypes.c_int()
        self.s = ps.pa_simple_new(None, b"ekr-sync-bench", 1, sink.encode() if sink else None,
                                  b"beeps", ctypes.byref(spec), None, ctypes.byref(attr),
                                  ctypes.byref(err))
        if not self.s:
            raise RuntimeError(f"pa_simple_new failed ({err.value})")
        self.silence = array.array("f", [0.0] * self.CHUNK).tobytes()
        n = int(BEEP_S * RATE)
        self.tone = array.array("f", [0.5 * math.sin(2 * math.pi * 1000 * i / RATE)
                                      for i in range(n)]).tobytes()
        self.lock = threading.Lock()
        self.pending = []
        self.stop = False
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _write(self, data):
        err = ctypes.c_int()
        if self.ps.pa_simple_write(self.s, data, len(data), ctypes.byref(err)) < 0:
            raise RuntimeError(f"pa_simple_write failed ({err.value})")

    def _run(self):
        while not self.stop:
            with self.lock:
                job = self.pending.pop(0) if self.pending else None
            if job is None:
                self._write(self.silence)
                continue
            err = ctypes.c_int()
            latency = self.ps.pa_simple_get_latency(self.s, ctypes.byref(err)) / 1e6
            job.append(time.monotonic() + latency)
            self._write(self.tone)

    def beep(self):
        job = []
        with self.lock:
            self.pending.append(job)
        while not job:
            time.sleep(0.0005)
        return job[0]

    def close(self):
        self.stop = True
        self.thread.join()
        self.ps.pa_simple_free(self.s)


def event(flasher, beeper):
    """One beep and flash at the same instant: (beep heard, flash shown), monotonic."""
    heard = beeper.beep()
    delay = heard - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    shown = flasher.paint(255)
    time.sleep(FLASH_S)
    flasher.paint(0)
    return heard, shown


def stream_info(path, kind, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries",
                          entries, "-of", "csv=p=0", path], check=True, capture_output=True,
                         text=True).stdout
    return [line.strip().rstrip(",") for line in out.splitlines() if line.strip()]


def window_frames(path, kind, span, filters, out_args):
    """Decodes only the stretch span=(from, to) of a long file, times kept as in the file:
    (the decoded bytes, the file time of each frame or sound block, from FFmpeg's
    showinfo)."""
    first, last = span
    trim, info = ("trim", "showinfo") if kind == "v" else ("atrim", "ashowinfo")
    r = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-copyts",
                        "-ss", f"{max(0.0, first - 1):.3f}", "-i", path, "-map", f"0:{kind}:0",
                        "-vf" if kind == "v" else "-af",
                        f"{trim}=start={first:.3f}:end={last:.3f},{info},{filters}",
                        *out_args, "-"], check=True, capture_output=True)
    times = [float(t) for t in re.findall(rb"pts_time:\s*(-?[0-9.]+)", r.stderr)]
    return r.stdout, times


def flashes(path, fps, span=None):
    """File times of the flashes: first white frame, less half a frame. `span` (from, to)
    looks only there, for a file too long to decode whole."""
    size = 16 * 9
    if span:
        raw, times = window_frames(path, "v", span, "scale=16:9,format=gray",
                                   ["-fps_mode", "passthrough", "-f", "rawvideo"])
    else:
        times = [float(t) for t in stream_info(path, "v:0", "frame=pts_time")]
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0",
                              "-fps_mode", "passthrough", "-vf", "scale=16:9,format=gray",
                              "-f", "rawvideo", "-"], check=True, capture_output=True).stdout
    levels = [sum(raw[i:i + size]) / size for i in range(0, len(raw), size)]
    # Halfway between dark and lit: a window manager may keep the flashing window to one
    # of two monitors, which then lights half the picture.
    lo, hi = min(levels, default=0), max(levels, default=0)
    if hi - lo < 40:
        return []
    middle = (lo + hi) / 2
    found, lit = [], False
    for t, level in zip(times, levels):
        if level > middle and not lit:
            found.append(t - 0.5 / fps)
        lit = level > middle
    return found


def beeps(path, span=None):
    """File times of the beeps' onsets; `span` as for flashes()."""
    pcm = ["-ac", "1", "-ar", str(RATE), "-f", "f32le"]
    if span:
        raw, times = window_frames(path, "a", span, "anull", pcm)
        start = times[0] if times else span[0]
    else:
        start = float(stream_info(path, "a:0", "stream=start_time")[0])
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", *pcm, "-"],
                             check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(raw)
    win = RATE // 1000
    found, last = [], -10.0
    for i in range(0, len(samples) - win, win):
        rms = math.sqrt(sum(x * x for x in samples[i:i + win]) / win)
        t = start + i / RATE
        if rms > 0.05:
            if t - last > 1.0:
                found.append(t)
            last = t
    return found


def sync_errors(path, fps, played, span=None):
    """(file time, error in ms) for each played (heard, shown) event found in the file (in
    `span` only, when given). Each event is looked for near the other's place in the file: a
    flash or beep that is missing (a frame dropped by a busy machine) leaves only its own
    event out."""
    seen_v, seen_a = flashes(path, fps, span), beeps(path, span)
    rows = []
    for (heard, shown), v in zip(played, seen_v):
        near = [a for a in seen_a if abs(a - v) < 1.0]
        if near:
            a = min(near, key=lambda t: abs(t - v))
            rows.append((v, 1000 * ((a - v) - (heard - shown))))
    return rows, seen_v, seen_a
