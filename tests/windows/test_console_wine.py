"""The command line of the windowed ekranolog.exe typed at a console prompt, under Wine:
console_starter.exe starts it as cmd.exe does (its own console, no handles handed over, no
console for a windowed program) and reads back what appeared in that console. Run by
scripts/test-windows inside the virtual desktop (EKR_WIN_BUILD names the build folder)."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error

from wine_serve import Bridge, page_config, wine_path
from test_window_wine import Program

BUILD = os.environ["EKR_WIN_BUILD"]
TESTS = os.path.join(BUILD, "tests", "windows")
STARTER = os.path.join(TESTS, "console_starter.exe")
STAND_IN_LOADER = os.path.join(TESTS, "webview2-standin", "WebView2Loader.dll")
WAIT = 180  # seconds: a guard against hangs, not a speed goal
POLISH_CMD = 852  # the output code page of cmd.exe on a Polish Windows

USAGE = "\n".join([
    "Użycie: ekranolog            okno aplikacji",
    "        ekranolog serve [--port N]   strona w przeglądarce (127.0.0.1)",
    "        ekranolog --toggle    rozpocznij albo zatrzymaj nagrywanie",
    "        ekranolog --pause     wstrzymaj albo wznów nagrywanie",
    "        ekranolog --stop      zatrzymaj nagrywanie",
    "        ekranolog --show      pokaż okno",
])


def start_in_console(exe, *args, stdout_file=None, interrupt=None, env=None):
    """console_starter.exe running `exe args` (exe a Linux path); read its result with
    console_result()."""
    opts = ["--code-page", str(POLISH_CMD)]
    if stdout_file:
        opts += ["--stdout-file", wine_path(stdout_file)]
    if interrupt:
        opts += ["--interrupt", interrupt]
    return subprocess.Popen(["wine", STARTER, *opts, wine_path(exe), *args],
                            stdout=subprocess.PIPE, env=dict(os.environ, **(env or {})))


def console_result(proc):
    out, _ = proc.communicate(timeout=WAIT)
    result = json.loads(out.decode("utf-8"))
    assert "error" not in result, result
    return result


def in_console(exe, *args, **kw):
    return console_result(start_in_console(exe, *args, **kw))


class CommandLineInConsole(unittest.TestCase):
    """Without a running window program: the answers and the usage text reach the console
    in UTF-8, and the console's code page is given back."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ekr-wine-console-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.exe = os.path.join(self.dir, "ekranolog.exe")
        shutil.copy(os.path.join(BUILD, "ekranolog.exe"), self.exe)

    def test_answers_and_usage_in_the_console(self):
        cases = [
            (["--toggle"], 3, "Ekranolog nie jest uruchomiony."),
            (["--stop"], 3, "Ekranolog nie jest uruchomiony."),
            (["--bogus"], 2, USAGE),
            (["serve", "--port", "x"], 2, USAGE),
        ]
        for args, code, screen in cases:
            with self.subTest(args=args):
                r = in_console(self.exe, *args)
                self.assertEqual((r["exit"], r["screen"]), (code, screen))
                self.assertEqual((r["codePageBefore"], r["codePageAfter"]),
                                 (POLISH_CMD, POLISH_CMD))

    def test_a_redirected_stream_stays_where_it_was_sent(self):
        # `ekranolog.exe --toggle > out.txt`: the failure on standard error still shows.
        out = os.path.join(self.dir, "out.txt")
        r = in_console(self.exe, "--toggle", stdout_file=out)
        self.assertEqual((r["exit"], r["screen"]), (3, "Ekranolog nie jest uruchomiony."))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"")


@unittest.skipUnless(os.path.exists(STAND_IN_LOADER), "no stand-in WebView2 (no WebView2 SDK)")
class WindowProgramInConsole(unittest.TestCase):
    """Against the running window program (stand-in WebView2)."""

    def test_requests_answer_in_the_console_and_a_start_of_the_window_stays_out(self):
        app = Program(loader=True)
        self.addCleanup(app.close)
        app.wait_page()
        exe = os.path.join(app.dir, "ekranolog.exe")
        r = in_console(exe, "--show")
        self.assertEqual((r["exit"], r["screen"]), (0, "Pokazano okno Ekranolog"))
        r = in_console(exe, "--stop")
        self.assertEqual((r["exit"], r["screen"]), (4, "Nie trwa nagrywanie"))
        out = os.path.join(app.dir, "out.txt")
        r = in_console(exe, "--show", stdout_file=out)
        self.assertEqual((r["exit"], r["screen"]), (0, ""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"Pokazano okno Ekranolog\r\n")  # text mode, as ever
        # A start of the window program itself never takes over the console it was typed in.
        r = in_console(exe)
        self.assertEqual((r["exit"], r["screen"]), (0, ""))
        self.assertIsNone(app.proc.poll())


class ServeInConsole(unittest.TestCase):
    def test_ctrl_c_finishes_the_recording_and_ends_serve(self):
        folder = tempfile.mkdtemp(prefix="ekr-wine-console-serve-")
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, "ekranolog.exe")
        shutil.copy(os.path.join(BUILD, "ekranolog.exe"), exe)
        os.mkdir(os.path.join(folder, "bin"))
        os.symlink(os.path.join(TESTS, "ffmpeg.exe"), os.path.join(folder, "bin", "ffmpeg.exe"))
        out = os.path.join(folder, "out")
        os.mkdir(out)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        token = "console-test-token"
        # Ctrl+C as soon as the console shows that FFmpeg records.
        proc = start_in_console(exe, "serve", "--port", str(port), interrupt="nagrywam kodekiem",
                                env={"EKRANOLOG_TOKEN": token,
                                     "FAKE_FAIL_CODECS": "h264_nvenc h264_amf h264_qsv"})
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        bridge = Bridge(f"http://127.0.0.1:{port}", token)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                ok, answer = bridge.invoke("check_ffmpeg")
                break
            except (urllib.error.URLError, ConnectionError):
                self.assertIsNone(proc.poll(), "serve ended before it answered")
                self.assertLess(time.monotonic(), deadline, "serve never answered")
                time.sleep(0.2)
        self.assertTrue(ok, answer)
        # Ctrl+C may come before the start has answered: its answer is not waited for.
        def start():
            try:
                bridge.invoke("start_recording",
                              {"config": json.dumps(page_config(wine_path(out)))})
            except (urllib.error.URLError, ConnectionError):
                pass
        starter = threading.Thread(target=start, daemon=True)
        starter.start()
        r = console_result(proc)
        starter.join(30)
        self.assertEqual((r["exit"], r["signalled"]), (0, True), r["screen"])
        lines = r["screen"].split("\n")
        self.assertEqual(lines[0], f"http://127.0.0.1:{port}/#token={token}")
        self.assertIn("start_recording: nagrywam kodekiem libx264 -> ", r["screen"])
        # Finished as a stop finishes it: its part joined into the file, the folder gone.
        [name] = os.listdir(out)
        self.assertRegex(name, r"^ekranolog_.*\.mp4$")
        self.assertRegex(r["screen"], r"join: 1 fragmentów \([0-9.]+ s nagrania\) złożono w " +
                         re.escape(wine_path(os.path.join(out, name))))
        self.assertGreater(os.path.getsize(os.path.join(out, name)), 0)


if __name__ == "__main__":
    unittest.main()
