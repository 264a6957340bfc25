"""`ekranolog.exe serve` under Wine, driven over HTTP like the page drives it, with the
stand-in ffmpeg.exe as bin\\ffmpeg.exe beside the program. Run by scripts/test-windows
inside the virtual desktop (EKR_WIN_BUILD names the Windows build folder)."""
import glob
import json
import os
import shutil
import tempfile
import time
import unittest

from wine_serve import AppLog, BUILD, Serve, page_config, wine_path


class ServeUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve(os.path.join(BUILD, "tests", "windows", "ffmpeg.exe"),
                          env={"FAKE_FAIL_CODECS": "h264_nvenc h264_amf h264_qsv"})

    @classmethod
    def tearDownClass(cls):
        cls.serve.close()

    def invoke(self, command, args=None):
        return self.serve.invoke(command, args)

    def test_sources(self):
        ok, version = self.invoke("check_ffmpeg")
        self.assertTrue(ok, version)
        self.assertEqual(version, "ffmpeg version 6.1-ekranolog-stand-in Copyright (c) 2000-2023")

        ok, monitors = self.invoke("list_monitors")
        self.assertTrue(ok)
        w, h = os.environ.get("EKR_SCREEN", "1280x720").split("x")
        self.assertEqual(monitors, [{"id": 0, "label": "Monitor 1", "width": int(w),
                                     "height": int(h), "x": 0, "y": 0, "scale": 1.0,
                                     "primary": True}])

        ok, windows = self.invoke("list_windows")
        self.assertTrue(ok)
        self.assertEqual([x["title"] for x in windows], ["Bez tytułu — Notatnik", "Ekranolog"])

        ok, devices = self.invoke("list_audio_devices")
        self.assertTrue(ok)
        self.assertEqual(devices["microphones"], ["Mikrofon (USB Audio)"])
        self.assertTrue(devices["system"], "PulseAudio's sinks reach Core Audio")
        for e in devices["system"]:
            self.assertTrue(e["id"] and e["name"], e)

        ok, folder = self.invoke("get_default_output_dir")
        self.assertTrue(ok)
        self.assertRegex(folder, r"^C:\\users\\[^\\]+\\Videos\\Ekranolog$")

    def test_recording_with_system_audio(self):
        out = tempfile.mkdtemp(prefix="ekr-wine-out-")
        self.addCleanup(shutil.rmtree, out, True)
        config = page_config(wine_path(out), audioSystem=True)
        log = AppLog()
        ok, started = self.invoke("start_recording", {"config": json.dumps(config)})
        self.assertTrue(ok, started)
        self.assertEqual(started["status"], "started")
        time.sleep(1)
        ok, stopped = self.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["status"], "stopped")
        self.assertEqual(stopped["paths"], started["paths"])
        name = stopped["paths"][0].split("\\")[-1]
        with open(os.path.join(out, name), encoding="utf-8") as f:
            report = f.read()
        self.assertIn("arg libx264\n", report)
        self.assertIn("arg \\\\.\\pipe\\ekranolog_audio_", report)
        log = log.text()
        # The encoder check at start-up found the three hardware encoders unable to open.
        self.assertIn('pomijam kodeki, których FFmpeg nie otwiera na tym komputerze: '
                      '["h264_nvenc", "h264_amf", "h264_qsv"]', log)
        self.assertNotIn("niedostępny", log)
        self.assertIn("audio::capture: FFmpeg połączył się z pipe'em", log)
        if "audio::capture: nagrywanie WASAPI uruchomione" in log:
            self.assertNotIn("audio_bytes 0\n", report)
            self.assertIn("audio::capture: połączenie zakończone (", log)
        else:
            # Without loopback capture the connection is dropped with a warning.
            self.assertIn("[WARN] audio::capture:", log)
        print("\n  audio bytes received by the stand-in:",
              report.split("audio_bytes ")[-1].strip())


class SettingsUnderWine(unittest.TestCase):
    """The settings file in %APPDATA%\\Ekranolog, kept across a restart of the program."""

    def setUp(self):
        [roaming] = glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*",
                                           "AppData", "Roaming"))
        self.folder = os.path.join(roaming, "Ekranolog")
        shutil.rmtree(self.folder, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.ffmpeg = os.path.join(BUILD, "tests", "windows", "ffmpeg.exe")

    def test_kept_across_a_restart_and_files_named_by_the_pattern(self):
        first = Serve(self.ffmpeg)
        ok, answer = first.invoke("save_settings", {"changes": json.dumps(
            {"codec": "mpeg4", "fps": 15, "filenamePattern": "{codec}/CON"})})
        self.assertTrue(ok, answer)
        # Written at once (later changes at most four times a second), before any end.
        kept = os.path.join(self.folder, "settings.json")
        deadline = time.monotonic() + 20
        while not os.path.exists(kept) and time.monotonic() < deadline:
            time.sleep(0.1)
        first.close()
        with open(os.path.join(self.folder, "settings.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["codec"], "mpeg4")

        second = Serve(self.ffmpeg)
        self.addCleanup(second.close)
        ok, answer = second.invoke("get_settings")
        self.assertTrue(ok, answer)
        self.assertEqual((answer["settings"]["codec"], answer["settings"]["fps"],
                          answer["settings"]["filenamePattern"]), ("mpeg4", 15, "{codec}/CON"))
        self.assertNotIn("notice", answer)

        out = tempfile.mkdtemp(prefix="ekr-wine-out-")
        self.addCleanup(shutil.rmtree, out, True)
        config = json.dumps(page_config(wine_path(out), codec="mpeg4",
                                        filenamePattern="{codec}/CON"))
        ok, preview = second.invoke("preview_file_name", {"config": config})
        self.assertTrue(ok, preview)
        self.assertEqual(preview["name"], "mpeg4\\_CON.mp4")
        ok, started = second.invoke("start_recording", {"config": config})
        self.assertTrue(ok, started)
        ok, stopped = second.invoke("stop_recording")
        self.assertTrue(ok, stopped)
        self.assertEqual(stopped["paths"], [preview["path"]])
        self.assertTrue(os.path.exists(os.path.join(out, "mpeg4", "_CON.mp4")))


if __name__ == "__main__":
    unittest.main()
