"""The two Windows packages under Wine, used as a user gets them: the installer run silently
(installed over itself, started from its Start-menu entry, uninstalled), and the ZIP unpacked
into a folder with spaces and Polish letters. Each records with the FFmpeg it carries; every
file is checked with the Linux ffprobe. Run by scripts/test-windows inside the virtual
desktop; EKR_PACKAGE_TESTS picks test classes (TwoHeads needs the two-monitor desktop)."""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import zipfile

from test_real_ffmpeg_wine import full_config, probe
from wine_serve import AppLog, Bridge, Serve, unix_path, wine_path

BUILD = os.environ["EKR_WIN_BUILD"]
BUNDLED = os.environ["EKR_WIN_FFMPEG"]  # the npm package's ffmpeg.exe the packages carry
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PREFIX = os.environ["WINEPREFIX"]
WAIT = 120  # seconds: a guard against hangs, not a speed goal
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ekranolog"
OUR_KEY = "HKCU\\Software\\Ekranolog"


def only(pattern):
    found = glob.glob(os.path.join(BUILD, pattern))
    assert len(found) == 1, (pattern, found)
    return found[0]


def version():
    return re.search(r"ekranolog-(.+)-windows-x64\.zip$", only("ekranolog-*-windows-x64.zip"))[1]


def bundled_version_line():
    """The first line `ffmpeg -version` prints for the carried build, from its own bytes."""
    with open(BUNDLED, "rb") as f:
        snapshot = re.search(rb"N-\d+-g[0-9a-f]+", f.read()).group().decode()
    return "ffmpeg version %s Copyright (c) 2000-2018 the FFmpeg developers" % snapshot


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def user_dir():
    [user] = [u for u in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*"))
              if not u.endswith("Public")]
    return user


def c_path(unix):
    """A path inside the prefix's drive C: as Windows names it."""
    rel = os.path.relpath(unix, os.path.join(PREFIX, "drive_c"))
    return "C:\\" + rel.replace("/", "\\")


def reg_query(key):
    return subprocess.run(["wine", "reg", "query", key], capture_output=True, text=True).stdout


def reg_value(key, name):
    m = re.search(r"^\s*%s\s+(REG_\w+)\s+(.*?)\s*$" % re.escape(name), reg_query(key), re.M)
    return (m[1], m[2]) if m else None


def wait_for(what, check, limit=WAIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.3)
    raise AssertionError("gave up waiting for " + what)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/")
                  for d, _, fs in os.walk(root) for f in fs)


def tree_size(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


class PackageCase(unittest.TestCase):
    def check_package_files(self, folder):
        """What both packages hold, byte for byte where it comes from the build."""
        files = files_under(folder)
        for name in ("ekranolog.exe", "WebView2Loader.dll", "README.txt", "bin/ffmpeg.exe",
                     "bin/licenses/README.txt", "bin/licenses/FFmpeg.txt",
                     "bin/licenses/GPL-3.txt", "bin/licenses/libx264.txt",
                     "bin/licenses/libx265.txt", "bin/licenses/libvpx.txt",
                     "bin/licenses/libopus.txt"):
            self.assertIn(name, files)
        self.assertTrue(same_bytes(os.path.join(folder, "ekranolog.exe"),
                                   os.path.join(BUILD, "ekranolog.exe")))
        self.assertTrue(same_bytes(os.path.join(folder, "bin", "ffmpeg.exe"), BUNDLED))
        # The SDK's own loader, never the tests' stand-in.
        [loader] = glob.glob(os.path.join(TOP, "build", "webview2-sdk", "packages",
                                          "microsoft.web.webview2", "*", "build", "native", "x64",
                                          "WebView2Loader.dll"))
        self.assertTrue(same_bytes(os.path.join(folder, "WebView2Loader.dll"), loader))
        with open(os.path.join(folder, "README.txt"), encoding="utf-8") as f:
            readme = f.read()
        for line in ("bin\\ffmpeg.exe", "bin\\licenses\\", "EKRANOLOG_FFMPEG"):
            self.assertIn(line, readme)
        with open(os.path.join(folder, "bin", "licenses", "README.txt"), encoding="utf-8") as f:
            notice = f.read()
        self.assertIn(bundled_version_line().split()[2], notice)
        self.assertIn("--enable-libx264", notice)
        return files

    def record_h264(self, serve, out_dir, seconds=3, **over):
        """A recording through the program's commands; its files (Linux paths) and log."""
        log = AppLog()
        config = full_config(outputDir=out_dir, codec="h264", format="mp4", **over)
        ok, started = serve.invoke("start_recording", {"config": json.dumps(config)})
        self.assertTrue(ok, started)
        time.sleep(seconds)
        ok, stopped = serve.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        return [unix_path(p) for p in stopped["paths"]], log.text()

    def assert_plays(self, path, size=None, seconds=None):
        streams, fmt = probe(path)
        v = streams["video"]
        self.assertEqual(v["codec_name"], "h264", path)
        self.assertGreater(int(v["nb_read_frames"]), 0, "no decodable frame in " + path)
        if size:
            self.assertEqual((v["width"], v["height"]), size, path)
        if seconds:
            # Wine's gdigrab may deliver fewer frames than asked; the length is the clock's.
            self.assertGreater(float(fmt["duration"]), seconds * 0.6, path)

    def assert_fits_this_ffmpeg(self, log):
        # The carried FFmpeg is of the 4.1 days: no ddagrab, NVENC's older preset names.
        self.assertIn("start_recording: ta wersja FFmpeg nie ma ddagrab", log)
        self.assertIn("presetów NVENC p1-p7", log)
        self.assertIn("start_recording: nagrywam kodekiem libx264 -> ", log)


class Zip(PackageCase):
    def test_unpacked_into_a_folder_with_spaces_and_polish_letters_records(self):
        parent = os.path.join(PREFIX, "drive_c", "Użytkownicy", "Zażółć gęślą")
        folder = os.path.join(parent, "Ekranolog")
        out = os.path.join(parent, "Nagrania ćwiczeń")
        self.addCleanup(shutil.rmtree, os.path.join(PREFIX, "drive_c", "Użytkownicy"), True)
        os.makedirs(out)
        with zipfile.ZipFile(only("ekranolog-*-windows-x64.zip")) as z:
            z.extractall(folder)
        self.check_package_files(folder)
        self.assertEqual(c_path(folder), "C:\\Użytkownicy\\Zażółć gęślą\\Ekranolog")

        serve = Serve(program_dir=folder, exe=c_path(os.path.join(folder, "ekranolog.exe")))
        self.addCleanup(serve.close)
        ok, line = serve.invoke("check_ffmpeg")
        self.assertEqual((ok, line), (True, bundled_version_line()))
        paths, log = self.record_h264(serve, c_path(out))
        self.assertEqual(len(paths), 1)
        self.assertEqual(os.path.dirname(paths[0]), out)
        self.assert_plays(paths[0], seconds=3)
        self.assert_fits_this_ffmpeg(log)


class Installer(PackageCase):
    def setUp(self):
        self.setup_exe = only("ekranolog-*-win64.exe")
        self.user = user_dir()
        self.folder = os.path.join(self.user, "AppData", "Local", "Programs", "Ekranolog")
        self.shortcut = os.path.join(self.user, "AppData", "Roaming", "Microsoft", "Windows",
                                     "Start Menu", "Programs", "Ekranolog.lnk")
        # From a clean start, whatever a run cut short left in the prefix, and back to it.
        self.remove_installation()
        self.addCleanup(self.remove_installation)

    def remove_installation(self):
        shutil.rmtree(self.folder, True)
        if os.path.exists(self.shortcut):
            os.remove(self.shortcut)
        for key in (UNINSTALL_KEY, OUR_KEY):
            subprocess.run(["wine", "reg", "delete", key, "/f"], capture_output=True)

    def install(self):
        r = subprocess.run(["wine", self.setup_exe, "/S"], capture_output=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def uninstall(self):
        # The uninstaller copies itself away and returns at once; its copy does the work.
        subprocess.run(["wine", os.path.join(self.folder, "uninstall.exe"), "/S"],
                       capture_output=True, timeout=WAIT)
        wait_for("the uninstaller", lambda: not os.path.exists(
            os.path.join(self.folder, "uninstall.exe")) and not os.path.exists(self.shortcut))
        wait_for("the uninstaller's registry", lambda: "Ekranolog" not in reg_query(UNINSTALL_KEY))

    def user_data(self):
        """A recording and a file among the program's own data, as a user has them."""
        videos = os.path.join(self.user, "Videos", "Ekranolog")
        data = os.path.join(self.user, "AppData", "Local", "com.ekranolog.app")
        os.makedirs(videos, exist_ok=True)
        os.makedirs(data, exist_ok=True)
        kept = {os.path.join(videos, "ekranolog_2026-12-31_23-59-59.mp4"): b"a recording",
                os.path.join(data, "user-data.txt"): b"what the program keeps for the user"}
        for path, content in kept.items():
            with open(path, "wb") as f:
                f.write(content)
            self.addCleanup(os.remove, path)
        return kept

    def assert_kept(self, kept):
        for path, content in kept.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)

    def start_from_the_start_menu(self):
        """Starts what the Start-menu entry points at; the page's address and the new pids.

        Without the WebView2 runtime (as under Wine) the program serves its page on the
        loopback and hands the address to the default browser, here a script of the test's."""
        browser_dir = tempfile.mkdtemp(prefix="ekr-wine-browser-")
        self.addCleanup(shutil.rmtree, browser_dir, True)
        opened = os.path.join(browser_dir, "opened")
        script = os.path.join(browser_dir, "browser")
        with open(script, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >>"{opened}"\n')
        os.chmod(script, 0o755)
        subprocess.run(["wine", "reg", "add", "HKCU\\Software\\Wine\\WineBrowser", "/v",
                        "Browsers", "/t", "REG_SZ", "/d", script, "/f"], check=True,
                       capture_output=True)
        self.addCleanup(subprocess.run, ["wine", "reg", "delete",
                                         "HKCU\\Software\\Wine\\WineBrowser", "/v", "Browsers",
                                         "/f"], capture_output=True)
        before = set(self.our_pids())
        # The program keeps what it inherits open: no pipes of ours to wait on.
        subprocess.run(["wine", "start", c_path(self.shortcut)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=WAIT, check=True)
        url = wait_for("the page opened in the browser", lambda: os.path.exists(opened) and
                       open(opened, encoding="utf-8").read().split())[0]
        started = [p for p in self.our_pids() if p not in before]
        self.assertTrue(started, "the installed ekranolog.exe runs")
        self.addCleanup(self.end, started)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32}$")
        return url

    def our_pids(self):
        """Wine processes of the installed ekranolog.exe (Wine shows the Windows path)."""
        exe = c_path(os.path.join(self.folder, "ekranolog.exe")).lower()
        pids = []
        for d in glob.glob("/proc/[0-9]*"):
            try:
                with open(os.path.join(d, "cmdline"), "rb") as f:
                    argv0 = f.read().split(b"\0")[0].decode("utf-8", "replace").lower()
            except OSError:
                continue
            if argv0 == exe:
                pids.append(int(os.path.basename(d)))
        return pids

    def end(self, pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for("the program to end", lambda: not set(pids) & set(self.our_pids()), 30)

    def test_silent_install_start_record_reinstall_and_uninstall(self):
        kept = self.user_data()
        self.install()
        files = self.check_package_files(self.folder)
        self.assertIn("uninstall.exe", files)
        self.assertTrue(os.path.isfile(self.shortcut))

        # "Apps": name, version, icon, size, and how to uninstall (quietly too).
        self.assertEqual(reg_value(UNINSTALL_KEY, "DisplayName"), ("REG_SZ", "Ekranolog"))
        self.assertEqual(reg_value(UNINSTALL_KEY, "DisplayVersion"), ("REG_SZ", version()))
        self.assertEqual(reg_value(UNINSTALL_KEY, "DisplayIcon"),
                         ("REG_SZ", c_path(os.path.join(self.folder, "ekranolog.exe"))))
        kind, size = reg_value(UNINSTALL_KEY, "EstimatedSize")
        self.assertEqual(kind, "REG_DWORD")
        self.assertAlmostEqual(int(size, 16) * 1024, tree_size(self.folder),
                               delta=tree_size(self.folder) * 0.05)
        self.assertEqual(reg_value(UNINSTALL_KEY, "QuietUninstallString"),
                         ("REG_SZ", '"%s" /S' % c_path(os.path.join(self.folder, "uninstall.exe"))))

        # The Start-menu entry starts the installed program, which finds its own FFmpeg and
        # records with it.
        url = self.start_from_the_start_menu()
        serve = Bridge(*url.split("/#token="))
        self.assertEqual(serve.invoke("check_ffmpeg"), (True, bundled_version_line()))
        out = tempfile.mkdtemp(prefix="ekr-wine-installed-")
        self.addCleanup(shutil.rmtree, out, True)
        paths, log = self.record_h264(serve, wine_path(out))
        self.assert_plays(paths[0], seconds=3)
        self.assert_fits_this_ffmpeg(log)
        self.end(self.our_pids())

        # Installed again over itself: the program's files are renewed, the user's stay.
        with open(os.path.join(self.folder, "ekranolog.exe"), "ab") as f:
            f.write(b"an older build")
        self.install()
        self.assertEqual(files_under(self.folder), files)
        self.assertTrue(same_bytes(os.path.join(self.folder, "ekranolog.exe"),
                                   os.path.join(BUILD, "ekranolog.exe")))
        self.assert_kept(kept)

        # Nothing of ours is left, the bundled FFmpeg included; the user's files are.
        self.uninstall()
        self.assertFalse(os.path.exists(self.folder), files_under(self.folder))
        self.assertNotIn("Ekranolog", reg_query(UNINSTALL_KEY))
        self.assertNotIn("BundledFFmpeg", reg_query(OUR_KEY))
        self.assert_kept(kept)

    def test_an_ffmpeg_the_user_placed_in_bin_before_stays(self):
        # As the earlier packages asked: the user's own ffmpeg.exe in bin.
        os.makedirs(os.path.join(self.folder, "bin"))
        own = os.path.join(self.folder, "bin", "ffmpeg.exe")
        with open(own, "wb") as f:
            f.write(b"the user's ffmpeg")
        self.install()
        with open(own, "rb") as f:
            self.assertEqual(f.read(), b"the user's ffmpeg")
        self.uninstall()
        self.assertEqual(files_under(self.folder), ["bin/ffmpeg.exe"])


class TwoHeads(PackageCase):
    """The ZIP's program and FFmpeg on two monitors side by side (Wine with UseXRandR=N)."""

    def test_one_file_per_monitor_and_a_monitor_by_index(self):
        folder = tempfile.mkdtemp(prefix="ekr-wine-zip-")
        self.addCleanup(shutil.rmtree, folder, True)
        with zipfile.ZipFile(only("ekranolog-*-windows-x64.zip")) as z:
            z.extractall(folder)
        serve = Serve(program_dir=folder)
        self.addCleanup(serve.close)
        ok, monitors = serve.invoke("list_monitors")
        self.assertTrue(ok, monitors)
        self.assertEqual(len(monitors), 2, monitors)
        self.assertEqual(monitors[1]["x"], monitors[0]["width"], "the second at an offset")
        out = tempfile.mkdtemp(prefix="ekr-wine-heads-")
        self.addCleanup(shutil.rmtree, out, True)

        paths, log = self.record_h264(serve, wine_path(out), seconds=2, perScreen=True)
        self.assertEqual(len(paths), 2)
        for i, (p, m) in enumerate(zip(paths, monitors), 1):
            self.assertTrue(p.endswith("_mon%d.mp4" % i), p)
            self.assert_plays(p, size=(m["width"], m["height"]))
        self.assert_fits_this_ffmpeg(log)
        self.assertNotIn("ddagrab=", log)

        # A monitor by index (the page sent no geometry): that monitor's rectangle.
        m = monitors[1]
        paths, log = self.record_h264(serve, wine_path(out), seconds=2, monitor="1")
        self.assert_plays(paths[0], size=(m["width"], m["height"]))
        self.assertNotIn("ddagrab=", log)


if __name__ == "__main__":
    only_classes = os.environ.get("EKR_PACKAGE_TESTS")
    if only_classes:
        suite = unittest.TestSuite(
            unittest.defaultTestLoader.loadTestsFromTestCase(globals()[name])
            for name in only_classes.split(","))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
        raise SystemExit(0 if result.wasSuccessful() else 1)
    unittest.main(verbosity=2)
