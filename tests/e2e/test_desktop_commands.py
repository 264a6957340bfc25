"""The desktop program as one instance: `ekranolog --toggle/--pause/--stop/--show` reach the
running window's program, a second start shows its window, the channel serves only its user
and a crashed instance's leftovers do not block the next start.

Needs a window manager (EKR_WM=1) on the virtual display, as the window tests do."""
import glob
import os
import shutil
import signal
import subprocess
import unittest

from ekr import BIN, probe, video_stream
from test_desktop import WAIT, DesktopApp, run, wait_for


def command(app, option, env=None):
    """`ekranolog OPTION` with the app's environment: exit code, standard output, error."""
    p = subprocess.run([BIN, option], env=env or app.env, capture_output=True, text=True,
                       timeout=WAIT)
    return p.returncode, p.stdout.strip(), p.stderr.strip()


def socket_path(app):
    return os.path.join(app.env["XDG_RUNTIME_DIR"], "ekranolog", "instance")


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs the virtual display")
class CommandLineTest(unittest.TestCase):
    def start(self, home=None):
        app = DesktopApp(home=home)
        self.addCleanup(app.close)
        return app

    def hide(self, app):
        subprocess.run(["xdotool", "windowunmap", "--sync", app.window], check=True)
        wait_for("the window to be hidden", lambda: not app.info()["mapped"])

    def test_stop_pause_and_show_reach_the_running_window(self):
        app = self.start()
        app.wait_page_ready()
        # Nothing records: a stop and a pause are refused, not failed.
        for option in ("--stop", "--pause"):
            rc, out, err = command(app, option)
            self.assertEqual((rc, err), (4, "Nie trwa nagrywanie"), option)

        path, _ = app.start_recording_with_f9()
        self.hide(app)
        rc, out, err = command(app, "--pause")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^Nagrywanie wstrzymane \(\d+:\d\d\)$")
        rc, out, err = command(app, "--pause")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"^Nagrywanie wznowione \(\d+:\d\d\)$")
        # The stop prints the file; the window stayed hidden all along.
        rc, out, err = command(app, "--stop")
        self.assertEqual((rc, out), (0, "Nagranie zapisane: " + path), err)
        self.assertFalse(app.info()["mapped"])
        self.assertEqual(video_stream(probe(path))["codec_name"], "h264")

        rc, out, err = command(app, "--show")
        self.assertEqual((rc, out), (0, "Pokazano okno Ekranolog"), err)
        wait_for("the window to come back", lambda: app.info()["mapped"])

    def other_window(self):
        """A window of another program, focused."""
        other = subprocess.Popen(["xmessage", "-name", "inny", "Inny program"])
        self.addCleanup(lambda: (other.kill(), other.wait()))
        wid = wait_for("the other window", lambda: run(
            "xdotool", "search", "--onlyvisible", "--classname", "inny").split()[:1])[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], check=True)
        return wid

    def test_toggle_and_the_shortcut_record_with_another_window_focused(self):
        app = self.start()
        app.wait_page_ready()
        other = self.other_window()
        # The shortcut, pressed in the other program, starts a recording of the kept choices;
        # the page follows, the window never comes up.
        subprocess.run(["xdotool", "key", "ctrl+shift+F9"], check=True)
        wait_for("the recording to start", lambda: "start_recording: nagrywam" in app.log())
        self.assertEqual(run("xdotool", "getactivewindow").strip(), other)
        wait_for("the page to show the recording", lambda: app.look()["status_red"])
        subprocess.run(["xdotool", "key", "ctrl+shift+F10"], check=True)
        wait_for("the pause", lambda: "toggle_pause: wstrzymuję nagrywanie" in app.log())
        subprocess.run(["xdotool", "key", "ctrl+shift+F10"], check=True)
        wait_for("the resume", lambda: app.log().count("toggle_pause:") >= 2 and
                 "part_002" in " ".join(glob.glob(os.path.join(app.videos, "*.parts", "*"))))
        subprocess.run(["xdotool", "key", "ctrl+shift+F9"], check=True)
        [path] = wait_for("the file", lambda: app.recordings())
        app.wait_finished(path)
        self.assertEqual(video_stream(probe(path))["codec_name"], "h264")
        wait_for("the page to show idle", lambda: not app.look()["status_red"])

        # The command line does the same and names the file.
        rc, out, err = command(app, "--toggle")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("Nagrywanie rozpoczęte: " + app.videos), out)
        started = out.split(": ", 1)[1]
        rc, out, err = command(app, "--toggle")
        # A busy machine may add a line on frames the encoder lost.
        self.assertEqual((rc, out.splitlines()[0]), (0, "Nagranie zapisane: " + started), err)
        self.assertGreater(float(probe(started)["format"]["duration"]), 0.3)
        self.assertEqual(run("xdotool", "getactivewindow").strip(), other)

    def test_second_start_shows_the_first_and_ends(self):
        app = self.start()
        app.wait_page_started()
        self.hide(app)
        second = subprocess.run([BIN], env=app.env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for("the first window to come back", lambda: app.info()["mapped"])
        self.assertIsNone(app.proc.poll())
        # No window of another program came up meanwhile.
        shown = run("xdotool", "search", "--onlyvisible", "--name", "^Ekranolog$").split()
        self.assertEqual({run("xdotool", "getwindowpid", w).strip() for w in shown},
                         {str(app.proc.pid)})

    def test_no_instance_and_a_crashed_ones_socket(self):
        app = self.start()
        app.wait_page_started()
        os.kill(app.proc.pid, signal.SIGKILL)
        app.proc.wait()
        # The crash left its socket file behind; nobody answers on it.
        self.assertTrue(os.path.exists(socket_path(app)))
        rc, out, err = command(app, "--show")
        self.assertEqual((rc, err), (3, "Ekranolog nie jest uruchomiony."))
        # A new start is not taken for a second one.
        again = self.start(home=app.home)
        again.wait_page_started()
        rc, out, err = command(again, "--show")
        self.assertEqual(rc, 0, err)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"),
                         "needs root to connect as another user (setpriv)")
    def test_another_users_connection_is_refused(self):
        app = self.start()
        app.wait_page_started()
        self.hide(app)
        # Open the way to the socket, as a careless setup might: the peer check still holds.
        private = os.path.dirname(socket_path(app))
        opened = [app.home, app.env["XDG_RUNTIME_DIR"], private]
        for d in opened:
            os.chmod(d, 0o711)
        os.chmod(socket_path(app), 0o666)
        try:
            client = ("import socket,sys\n"
                      "s=socket.socket(socket.AF_UNIX)\n"
                      f"s.connect({socket_path(app)!r})\n"
                      "s.settimeout(30)\n"
                      "try:\n"
                      "    s.sendall(b'show\\n')\n"
                      "    got = s.recv(4096)\n"
                      "except (BrokenPipeError, ConnectionResetError):\n"
                      "    got = b''\n"
                      "sys.stdout.write('closed' if got == b'' else repr(got))\n")
            p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "python3", "-c", client], capture_output=True, text=True,
                               timeout=WAIT)
        finally:
            for d in opened:
                os.chmod(d, 0o700)
            os.chmod(socket_path(app), 0o600)
        self.assertEqual((p.returncode, p.stdout), (0, "closed"), p.stderr)
        wait_for("the refusal in the log", lambda: "odrzucono połączenie: użytkownik o uid 65534"
                 in app.log())
        self.assertFalse(app.info()["mapped"])
        # The owner is still served.
        rc, out, err = command(app, "--show")
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
