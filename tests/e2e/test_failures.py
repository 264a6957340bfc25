"""Recordings that fail say so, with the real FFmpeg: a full disk, a nearly full disk, a
killed FFmpeg. The page's part (the pushed event) is read through the bridge's long poll."""
import concurrent.futures
import contextlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from ekr import Server, config, probe, video_stream


def poll_events(server, after=None, until=30.0, states=False):
    """The bridge's long poll: (last number, events), waiting for one after `after`.

    The recording's state changes ("state") are left out unless `states`."""
    h = {"Content-Type": "application/json", "Authorization": "Bearer " + server.token}
    deadline = time.monotonic() + until
    while True:
        body = {} if after is None else {"after": after}
        status, ctype, text = server.request("POST", "/events", body, h)
        assert (status, ctype) == (200, "application/json"), (status, text)
        answer = json.loads(text)
        events = [e for e in answer["events"] if states or e.get("type") != "state"]
        if after is None or events or time.monotonic() > deadline:
            return answer["last"], events
        after = answer["last"]


def ffmpeg_pids(folder):
    """FFmpeg processes writing into the folder (its path is on their command line)."""
    out = subprocess.run(["pgrep", "-f", "ffmpeg .*" + folder], capture_output=True, text=True)
    return [int(p) for p in out.stdout.split()]


@contextlib.contextmanager
def small_disk(size):
    """A tmpfs of the given size (needs root)."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a small file system needs root")
    folder = tempfile.mkdtemp(prefix="ekr-disk-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0777", "tmpfs", folder],
                   check=True)
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", folder], check=False)
        os.rmdir(folder)


@contextlib.contextmanager
def moving_picture():
    """Noise in a window on the test desktop, so recordings have something to write."""
    p = subprocess.Popen(
        ["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
         "-f", "lavfi", "-i", "color=c=gray:s=640x480:r=30,noise=alls=100:allf=t"],
        env=dict(os.environ, SDL_AUDIODRIVER="dummy"), stdin=subprocess.DEVNULL)
    time.sleep(1.0)  # until it draws
    try:
        yield
    finally:
        p.terminate()
        p.wait()


class FailureTest(unittest.TestCase):
    def server(self, **env):
        s = Server(env=env)
        self.addCleanup(s.close)
        return s

    def test_full_disk_fails_the_recording_in_both_containers(self):
        s = self.server(EKRANOLOG_MIN_FREE_MB="0")
        with moving_picture():
            for fmt in ("mp4", "mkv"):
                with self.subTest(format=fmt), small_disk("24k") as disk:
                    ok, started = s.invoke("start_recording",
                                           {"config": config(disk, format=fmt, resolution="480p")})
                    self.assertTrue(ok, started)
                    self.assertIn("Mało miejsca na dysku", started.get("warning", ""))
                    time.sleep(3)
                    # FFmpeg keeps running and its "q" exit is clean; still the answer is an
                    # error, whether the watcher or this stop found the failed writes.
                    ok, stopped = s.invoke("stop_recording")
                    self.assertFalse(ok, stopped)
                    self.assertTrue(
                        stopped.startswith("FFmpeg zakończył się z błędem: " + started["path"]),
                        stopped)
                    self.assertEqual(s.invoke("stop_recording"), (False, "Nie trwa nagrywanie"))
                    self.assertEqual(ffmpeg_pids(disk), [])

    def test_nearly_full_disk_stops_cleanly_and_the_page_is_told(self):
        s = self.server(EKRANOLOG_MIN_FREE_MB="40")
        last, _ = poll_events(s)
        # A quarter of a megabyte above the floor: a few frames of the moving picture. The
        # floor is what the finishing FFmpeg still writes: noise costs about 6 MB a second,
        # and a loaded machine flushes a second or more of the encoder's backlog at the stop.
        with moving_picture(), small_disk("41216k") as disk:
            ok, started = s.invoke("start_recording", {"config": config(disk)})
            self.assertTrue(ok, started)
            self.assertIn("Mało miejsca na dysku: w folderze " + disk, started["warning"])
            _, events = poll_events(s, last, until=180)
            self.assertEqual(len(events), 1, events)
            self.assertEqual(events[0]["type"], "recording-ended")
            message = events[0]["message"]
            self.assertEqual(
                message, "Nagrywanie zatrzymane: na dysku zostało mniej niż 40 MB wolnego "
                "miejsca. Zapisano: " + started["path"])
            self.assertEqual(s.invoke("stop_recording"), (False, message))
            self.assertEqual(s.invoke("stop_recording"), (False, "Nie trwa nagrywanie"))
            # Stopped before the disk was full: the file is finished and plays.
            info = probe(started["path"])
            self.assertEqual(video_stream(info)["codec_name"], "h264")
            self.assertGreater(float(info["format"]["duration"]), 0.5)
            self.assertIn("watch_recording: zostało", s.app_log())

    def test_killed_ffmpeg_is_told_at_once_and_answered_by_the_next_stop(self):
        s = self.server()
        out = tempfile.mkdtemp(prefix="ekr-killed-")
        self.addCleanup(shutil.rmtree, out, True)
        last, _ = poll_events(s)
        ok, started = s.invoke("start_recording", {"config": config(out, format="mkv")})
        self.assertTrue(ok, started)
        self.assertNotIn("warning", started)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(poll_events, s, last)
            time.sleep(0.5)  # the poll is waiting on the server
            [pid] = ffmpeg_pids(out)
            killed_at = time.monotonic()
            os.kill(pid, signal.SIGKILL)
            _, events = waiting.result(timeout=60)
            told_after = time.monotonic() - killed_at
        print(f"\nkilled FFmpeg: the page was told after {told_after:.2f} s")
        [event] = events
        self.assertEqual(event["type"], "recording-ended")
        self.assertTrue(event["message"].startswith(
            "FFmpeg zakończył się z błędem: " + started["path"] + ": "), event["message"])
        self.assertEqual(s.invoke("stop_recording"), (False, event["message"]))
        self.assertEqual(s.invoke("stop_recording"), (False, "Nie trwa nagrywanie"))

    def test_event_poll_is_locked_down_like_the_commands(self):
        s = self.server()
        cases = [
            # (headers, status)
            ({"Authorization": "Bearer wrong"}, 401),
            ({}, 401),
            ({"Authorization": "Bearer " + s.token, "Origin": "http://evil.example"}, 403),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                got, _, _ = s.request("POST", "/events", {}, headers)
                self.assertEqual(got, status)


if __name__ == "__main__":
    unittest.main()
