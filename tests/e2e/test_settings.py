"""The settings file of a real `ekranolog serve`: kept across restarts, bad input refused,
and a kill while writing leaves a file the next start reads."""
import http.client
import json
import os
import random
import shutil
import tempfile
import threading
import time
import unittest

import ekr


def settings_file(config_home):
    return os.path.join(config_home, "ekranolog", "settings.json")


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.config_home = tempfile.mkdtemp(prefix="ekr-config-")
        self.addCleanup(shutil.rmtree, self.config_home, True)

    def server(self):
        s = ekr.Server(env={"XDG_CONFIG_HOME": self.config_home})
        self.addCleanup(s.close)
        return s

    def save(self, server, **changes):
        ok, answer = server.invoke("save_settings", {"changes": json.dumps(changes)})
        self.assertTrue(ok, answer)
        return answer["notes"]

    def test_kept_across_a_restart_with_bad_values_refused(self):
        first = self.server()
        ok, answer = first.invoke("get_settings")
        self.assertTrue(ok)
        self.assertEqual(answer["settings"]["codec"], "h264")
        self.assertNotIn("notice", answer)
        self.assertFalse(os.path.exists(settings_file(self.config_home)), "written before a change")
        self.assertEqual(self.save(first, codec="vp9", fps=15, filenamePattern="{date}/{codec}",
                                   outputDir="/tmp/nagrania", lanPort=9900, unknownKey=1), [])
        notes = self.save(first, fps=24, lanPort="9801", codec="H264")
        self.assertEqual(len(notes), 3, notes)
        for refused in (["[1]"], ["nie json"], [""]):
            ok, text = first.invoke("save_settings", {"changes": refused[0]})
            self.assertFalse(ok)
            self.assertEqual(text, "Nieprawidłowe ustawienia: oczekiwano obiektu JSON")
        first.close()  # a clean end writes what is still pending

        with open(settings_file(self.config_home), encoding="utf-8") as f:
            on_disk = json.load(f)
        self.assertEqual(on_disk["version"], 1)
        self.assertNotIn("unknownKey", on_disk)
        ok, answer = self.server().invoke("get_settings")
        self.assertTrue(ok)
        kept = answer["settings"]
        self.assertEqual((kept["codec"], kept["fps"], kept["filenamePattern"], kept["outputDir"],
                          kept["lanPort"]), ("vp9", 15, "{date}/{codec}", "/tmp/nagrania", 9900))

    def test_a_kill_while_writing_leaves_a_file_the_next_start_reads(self):
        big = {"a": "a" * 16000, "b": "b" * 16000}
        written = set()
        for round_ in range(6):
            s = ekr.Server(env={"XDG_CONFIG_HOME": self.config_home})
            stop = threading.Event()

            def hammer():
                i = 0
                while not stop.is_set():
                    which = "ab"[i % 2]
                    i += 1
                    try:
                        s.invoke_raw("save_settings", {"changes": json.dumps(
                            {"filenamePattern": big[which], "fps": 15 if which == "a" else 60})})
                    except (OSError, http.client.HTTPException):
                        return  # the server is gone
            t = threading.Thread(target=hammer)
            t.start()
            time.sleep(random.uniform(0.3, 0.9))
            s.proc.kill()
            s.proc.wait()
            stop.set()
            t.join()
            s.close()
            with open(settings_file(self.config_home), encoding="utf-8") as f:
                kept = json.load(f)
            pattern = kept["filenamePattern"]
            self.assertIn(pattern, big.values(), f"round {round_}: a mixed or cut file")
            self.assertEqual(kept["fps"], 15 if pattern == big["a"] else 60)
            written.add(pattern[0])
        ok, answer = self.server().invoke("get_settings")
        self.assertTrue(ok)
        self.assertNotIn("notice", answer)
        self.assertFalse(os.path.exists(settings_file(self.config_home) + ".damaged"))

    def test_a_damaged_file_is_reported_once_and_the_backup_used(self):
        folder = os.path.join(self.config_home, "ekranolog")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
            f.write('{"codec": "vp9", ')
        with open(os.path.join(folder, "settings.json.bak"), "w", encoding="utf-8") as f:
            json.dump({"version": 1, "codec": "mpeg4"}, f)
        s = self.server()
        ok, answer = s.invoke("get_settings")
        self.assertTrue(ok)
        self.assertEqual(answer["settings"]["codec"], "mpeg4")
        self.assertIn("Wczytano kopię zapasową", answer["notice"])
        self.assertTrue(os.path.exists(os.path.join(folder, "settings.json.damaged")))
        self.save(s, fps=60)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if os.path.exists(os.path.join(folder, "settings.json")):
                break
            time.sleep(0.05)
        ok, answer = s.invoke("get_settings")
        self.assertNotIn("notice", answer, "the file is sound again once written")


if __name__ == "__main__":
    unittest.main()
