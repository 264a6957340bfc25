"""The Debian package: its checkers, its contents and fields, and a life on this machine:
installed with apt-get, recording through /usr/bin/ekranolog, purged without a trace."""
import fcntl
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DEB = os.environ["EKRANOLOG_DEB"]
BUILD = os.environ["EKRANOLOG_BUILD"]
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INSTALLED = "/usr/bin/ekranolog"

# The end-to-end helpers drive whichever program EKRANOLOG_BIN names: here the installed one.
os.environ["EKRANOLOG_BIN"] = INSTALLED
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import ekr  # noqa: E402

SUDO = [] if os.geteuid() == 0 else ["sudo", "-n"]


def run(*cmd, check=True):
    return subprocess.run(cmd, capture_output=True, text=True, check=check)


def field(name):
    return run("dpkg-deb", "-f", DEB, name).stdout.strip()


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


def dpkg_status():
    """dpkg's two-letter state of the package ("ii", "rc", ...), or "" when it has none."""
    r = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", "ekranolog", check=False)
    state = r.stdout.strip() if r.returncode == 0 else ""
    return "" if len(state) < 2 or state[1] == "n" else state[:2]


def ours_in_usr():
    return sorted(run("find", "/usr", "-xdev", "-name", "*ekranolog*").stdout.split())


class Unpacked(unittest.TestCase):
    """What the checkers and a desktop see in the package, unpacked."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="ekr-deb-")
        cls.root = os.path.join(cls.work, "root")
        run("dpkg-deb", "-x", DEB, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_checkers(self):
        metainfo = self.path("usr/share/metainfo/com.ekranolog.app.metainfo.xml")
        with_shots = os.path.join(self.work, "with-screenshots.metainfo.xml")
        # Screenshots are listed only when a build names where they are published; that form
        # must be valid too (no address is fetched: --no-net).
        run("cmake", f"-DOUT={with_shots}", f"-DVERSION={field('Version')}", "-DDATE=2027-01-02",
            "-DLICENSE=LicenseRef-proprietary", "-DSCREENSHOTS=https://127.0.0.1/shots/",
            "-P", os.path.join(TOP, "packaging", "linux", "metainfo.cmake"))
        checks = [
            ("lintian", ["lintian", "--display-info", "--fail-on", "error,warning", DEB]),
            ("desktop-file-validate",
             ["desktop-file-validate", self.path("usr/share/applications/ekranolog.desktop")]),
            ("appstreamcli", ["appstreamcli", "validate", "--no-net", "--pedantic", metainfo]),
            ("appstreamcli with screenshots",
             ["appstreamcli", "validate", "--no-net", "--pedantic", with_shots]),
        ]
        for name, cmd in checks:
            with self.subTest(name):
                r = run(*cmd, check=False)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                # Warnings that lintian lets pass still count (overrides are for justified ones).
                self.assertNotRegex(r.stdout, r"(?m)^[EW]: ", r.stdout)
                # The programs are built with Debian's hardening flags (lintian only informs).
                self.assertNotIn("hardening-", r.stdout)
        with open(with_shots, encoding="utf-8") as f:
            self.assertIn("<image>https://127.0.0.1/shots/main-window.png</image>", f.read())

    def test_contents(self):
        sizes = sorted(int(re.search(r"-(\d+)\.png$", p).group(1))
                       for p in glob.glob(os.path.join(TOP, "icons", "ekranolog-*.png")))
        self.assertTrue(sizes)
        expected = ["usr/bin/ekranolog", "usr/bin/ekranolog-window",
                    "usr/libexec/ekranolog/ekranolog-region",
                    "usr/share/applications/ekranolog.desktop",
                    "usr/share/icons/hicolor/scalable/apps/ekranolog.svg",
                    "usr/share/metainfo/com.ekranolog.app.metainfo.xml",
                    "usr/share/man/man1/ekranolog.1.gz", "usr/share/man/man1/ekranolog-window.1.gz",
                    "usr/share/man/pl/man1/ekranolog.1.gz",
                    "usr/share/man/pl/man1/ekranolog-window.1.gz",
                    "usr/share/doc/ekranolog/copyright", "usr/share/doc/ekranolog/changelog.gz"]
        expected += [f"usr/share/icons/hicolor/{s}x{s}/apps/ekranolog.png" for s in sizes]
        for rel in expected:
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(self.path(rel)), rel)
        for rel in expected[:3]:
            self.assertTrue(os.access(self.path(rel), os.X_OK), rel)
        # Everything under /usr: nothing for /etc (no conffiles), /opt or the home folder.
        self.assertEqual(os.listdir(self.root), ["usr"])
        # Each PNG is the size its folder says.
        for s in sizes:
            with open(self.path(f"usr/share/icons/hicolor/{s}x{s}/apps/ekranolog.png"), "rb") as f:
                head = f.read(24)
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")),
                             (s, s))

    def test_man_pages_cover_serve_environment_and_files(self):
        cases = [("man1", ("SYNOPSIS", "COMMANDS", "ENVIRONMENT", "FILES")),
                 ("pl/man1", ("SKŁADNIA", "POLECENIA", "ŚRODOWISKO", "PLIKI"))]
        for folder, sections in cases:
            with self.subTest(folder):
                page = self.path(f"usr/share/man/{folder}/ekranolog.1.gz")
                with gzip.open(page, "rt", encoding="utf-8") as f:
                    source = f.read()
                r = subprocess.run(["man", "--warnings", "-l", "-"], input=source,
                                   capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                text = r.stdout
                for section in sections:
                    self.assertRegex(text, rf"(?m)^{section}$")
                for word in ("serve [--port N]", "EKRANOLOG_TOKEN", "EKRANOLOG_MIN_FREE_MB",
                             "XDG_DATA_HOME", "com.ekranolog.app/logs", "~/Videos/Ekranolog",
                             field("Version")):
                    self.assertIn(word, text)

    def test_fields(self):
        self.assertEqual(field("Version"), project_version())
        depends = [d.strip() for d in field("Depends").split(",")]
        names = {re.split(r"[ (]", d)[0] for d in depends}
        # FFmpeg by name; the libraries as dpkg-shlibdeps found them in both programs.
        for name in ("ffmpeg", "libpulse0", "libxcb1", "libpipewire-0.3-0", "libwebkit2gtk-4.1-0",
                     "libgtk-3-0", "libayatana-appindicator3-1"):
            self.assertIn(name, names)
        recommends = field("Recommends")
        for alternative in ("pipewire-pulse | pulseaudio", "xdg-desktop-portal,", "zenity",
                            "slop", "slurp"):
            self.assertIn(alternative, recommends)
        with gzip.open(self.path("usr/share/doc/ekranolog/changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"ekranolog ({field('Version')}) "))


class InstalledLife(unittest.TestCase):
    """apt-get install, a recording through the installed program, apt-get purge."""

    def setUp(self):
        # One package test per machine at a time: both would install and purge the same package.
        self.lock = open("/tmp/ekranolog-package-test.lock", "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(self.lock.close)
        if dpkg_status():
            self.fail("a package ekranolog is already on this machine (dpkg: "
                      f"{dpkg_status()}); this test installs and purges its own, remove it first")
        self.assertEqual(ours_in_usr(), [], "files of ours in /usr before installing")
        self.home = tempfile.mkdtemp(prefix="ekr-deb-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def apt(self, *args):
        r = run(*SUDO, "apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300", *args, check=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def purge(self):
        if dpkg_status():
            self.apt("purge", "ekranolog")

    def window_from_the_menu_entry(self):
        """The menu entry's command opens the window (the second installed program), and the
        window says it belongs to that entry."""
        with open("/usr/share/applications/ekranolog.desktop", encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        proc = subprocess.Popen([entry["Exec"]], env=dict(os.environ, HOME=self.home,
                                XDG_DATA_HOME=os.path.join(self.home, "data")),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = ""
            deadline = time.monotonic() + 60
            while not window and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.3)
                window = run("xdotool", "search", "--pid", str(proc.pid), "--name", "^Ekranolog$",
                             check=False).stdout.split()
            self.assertTrue(window, f"no window of {entry['Exec']} (exit {proc.poll()})")
            wm_class = run("xprop", "-id", window[0], "WM_CLASS").stdout
            self.assertIn(f'"{entry["StartupWMClass"]}"', wm_class)
        finally:
            ekr.stop_process(proc)

    def test_install_record_purge(self):
        # Recommends are left to the machine: this one has PulseAudio, the portal and zenity.
        self.apt("install", "--no-install-recommends", DEB)
        self.addCleanup(self.purge)
        self.assertEqual(dpkg_status(), "ii")
        files = run("dpkg", "-L", "ekranolog").stdout.split()
        self.assertIn(INSTALLED, files)
        self.assertEqual(run("man", "-w", "ekranolog").stdout.strip(),
                         "/usr/share/man/man1/ekranolog.1.gz")

        self.window_from_the_menu_entry()

        videos = os.path.join(self.home, "Videos", "Ekranolog")
        # No FFmpeg on PATH: the installed program takes the one beside it, /usr/bin/ffmpeg.
        data = os.path.join(self.home, "data")
        s = ekr.Server(env={"HOME": self.home, "XDG_DATA_HOME": data, "PATH": "/nonexistent"})
        try:
            status, _, page = s.request("GET", "/")
            self.assertEqual(status, 200)
            self.assertIn(f'<span class="version">v{field("Version")}</span>', page)
            ok, version = s.invoke("check_ffmpeg")
            self.assertTrue(ok, version)
            self.assertIn("ffmpeg version", version)
            self.assertEqual(s.invoke("get_default_output_dir"), (True, videos))
        finally:
            s.close()

        s = ekr.Server(env={"HOME": self.home, "XDG_DATA_HOME": data})
        try:
            ok, started = s.invoke("start_recording", {"config": ekr.config(
                videos, audioSystem=True, codec="h264")})
            self.assertTrue(ok, started)
            time.sleep(3)
            ok, stopped = s.invoke("stop_recording")
            self.assertTrue(ok, stopped)
            logs = os.path.join(data, "com.ekranolog.app", "logs")
            self.assertTrue(os.path.isfile(os.path.join(logs, "Ekranolog.log")))
            self.assertTrue(os.path.isfile(os.path.join(logs, "ffmpeg.log")))
        finally:
            s.close()
        [path] = stopped["paths"]
        self.assertEqual(os.path.dirname(path), videos)
        info = ekr.probe(path)
        kinds = sorted(st["codec_type"] for st in info["streams"])
        self.assertEqual(kinds, ["audio", "video"])
        self.assertGreater(float(info["format"]["duration"]), 2.5)

        self.apt("purge", "ekranolog")
        self.assertEqual(dpkg_status(), "")
        left = [f for f in files if os.path.lexists(f) and not os.path.isdir(f)]
        self.assertEqual(left, [])
        self.assertEqual(ours_in_usr(), [])
        # The user's recording and logs stay.
        self.assertTrue(os.path.isfile(path))
        self.assertTrue(os.path.isfile(os.path.join(logs, "Ekranolog.log")))


if __name__ == "__main__":
    unittest.main()
