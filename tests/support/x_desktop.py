"""What the tests of a program's window on the virtual X desktop share, for the Linux window
and for the Windows one under Wine: commands' output, waits, a window's place and an XEmbed
tray (trayer)."""
import subprocess
import time

WAIT = 120  # seconds before a wait gives up: a guard against hangs, not a speed goal


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def wait_for(what, check, limit=WAIT):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.2)


def geometry(wid):
    """Map state, client width and height, and place on the root of an X window."""
    fields = {}
    for line in run("xwininfo", "-id", wid).splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return {"mapped": fields.get("Map State") == "IsViewable",
            "size": (int(fields.get("Width", 0)), int(fields.get("Height", 0))),
            "pos": (int(fields.get("Absolute upper-left X", 0)),
                    int(fields.get("Absolute upper-left Y", 0)))}


def tray_running():
    return bool(run("xdotool", "search", "--classname", "trayer").split())


class Tray:
    """An XEmbed tray (trayer) in the top right corner, started only when none runs (with-desktop
    starts one with EKR_TRAY=1); stop() ends only the one started here."""

    def __init__(self):
        self.proc = None
        if not tray_running():
            self.proc = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                 "--height", "32", "--SetDockType", "true", "--transparent", "false"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("trayer", tray_running)

    def stop(self):
        if self.proc:
            self.proc.terminate()
            self.proc.wait()
