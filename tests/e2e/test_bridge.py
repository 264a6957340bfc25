"""The HTTP bridge over real HTTP: statuses, lock-down and the command spine."""
import ctypes
import json
import os
import threading
import unittest

from ekr import Server, ServerTest


class BridgeTest(ServerTest):
    def test_commands_answer_json_or_text(self):
        status, ctype, body = self.s.invoke_raw("check_ffmpeg")
        self.assertEqual(status, 200)
        self.assertEqual(ctype, "application/json")
        self.assertTrue(json.loads(body).startswith("ffmpeg version "), body)

        status, ctype, body = self.s.invoke_raw("toggle_pause")
        self.assertEqual((status, body), (400, "Nie trwa nagrywanie"))
        self.assertEqual(ctype, "text/plain; charset=utf-8")

        ok, folder = self.s.invoke("get_default_output_dir")
        self.assertTrue(ok)
        self.assertTrue(folder.endswith("/Videos/Ekranolog"), folder)

        # Undeclared keys are ignored; a body-less call is an empty argument object.
        self.assertEqual(self.s.invoke("toggle_pause", {"x": [1]}), (False, "Nie trwa nagrywanie"))

    def test_a_home_folder_that_is_not_utf8_still_gets_an_answer(self):
        home = os.fsdecode(b"/tmp/ekr-\xff\xfe-home")
        s = Server(env={"HOME": home})
        try:
            self.assertEqual(s.invoke("get_default_output_dir"), (True, "/tmp/Videos/Ekranolog"))
        finally:
            s.close()

    def test_refusals(self):
        cases = [
            # (command, args, token, headers, status, text that must be in the body)
            ("check_ffmpeg", {}, "", {}, 401, None),
            ("check_ffmpeg", {}, "wrong", {}, 401, None),
            ("check_ffmpeg", {}, None, {"Host": "evil.example:80"}, 403, None),
            ("check_ffmpeg", {}, None, {"Origin": "http://evil.example"}, 403, None),
            ("Check_ffmpeg", {}, None, {}, 404, "Check_ffmpeg"),
            ("start_recording", {}, None, {}, 400, "`config`"),
            ("start_recording", {"config": 5}, None, {}, 400, "`config`"),
            ("capture_preview", {"monitor": 1}, None, {}, 400, "capture_preview"),
            ("pick_folder", {}, None, {}, 400, "`current`"),
        ]
        for cmd, args, token, headers, status, text in cases:
            with self.subTest(cmd=cmd, token=token, headers=headers):
                got, _, body = self.s.invoke_raw(cmd, args, token=token, headers=headers)
                self.assertEqual(got, status, body)
                if text:
                    self.assertIn(text, body)
        _, _, body = self.s.invoke_raw("start_recording", {})
        self.assertIn("start_recording", body)
        # localhost with the right port is this server too.
        got, _, _ = self.s.invoke_raw("toggle_pause",
                                      headers={"Host": f"localhost:{self.s.port}",
                                               "Origin": f"http://localhost:{self.s.port}"})
        self.assertEqual(got, 400)

    def test_oversized_body(self):
        big = {"config": "x" * (1024 * 1024 + 10)}
        status, _, _ = self.s.invoke_raw("start_recording", big)
        self.assertEqual(status, 413)

    def test_malformed_configurations(self):
        cases = [
            ("{}", "Nieprawidłowa konfiguracja: missing field `source` at line 1 column"),
            ('{"source":"screen","source":"x"}',
             "Nieprawidłowa konfiguracja: duplicate field `source` at line 1 column"),
            ("[1]", "Nieprawidłowa konfiguracja: invalid type: sequence"),
            ("{", "Nieprawidłowa konfiguracja: parse error at line 1"),
        ]
        for text, start in cases:
            with self.subTest(text=text):
                ok, msg = self.s.invoke("start_recording", {"config": text})
                self.assertFalse(ok)
                self.assertTrue(msg.startswith(start), msg)

    def test_page_is_served_with_the_bridge_before_the_script(self):
        for path in ("/", "/index.html", "/no/such/page"):
            status, ctype, body = self.s.request("GET", path)
            self.assertEqual(status, 200)
            self.assertTrue(ctype.startswith("text/html"))
            bridge = body.find('<script src="http-bridge.js"></script>')
            script = body.find('<script src="app.js"></script>')
            self.assertTrue(0 <= bridge < script, path)
        status, ctype, body = self.s.request("GET", "/app.js")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/javascript"))
        status, ctype, _ = self.s.request("GET", "/styles.css")
        self.assertTrue(ctype.startswith("text/css"))

    def test_window_list_answers_while_windows_vanish_under_it(self):
        """Windows created and destroyed as fast as a client can, while the list is asked
        for again and again: the server asks about windows that are gone by then, and must
        answer every time and stay up."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 \
            + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        for name in ("XMapWindow", "XDestroyWindow"):
            getattr(x, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        d = x.XOpenDisplay(None)
        self.assertTrue(d)
        done = threading.Event()
        made = [0]

        def churn():
            root = x.XDefaultRootWindow(d)
            while not done.is_set():
                windows = []
                for i in range(20):
                    w = x.XCreateSimpleWindow(d, root, i * 10, 0, 50, 50, 0, 0, 0)
                    x.XStoreName(d, w, f"Ekranolog znikające okno {i}".encode())
                    x.XMapWindow(d, w)
                    windows.append(w)
                x.XSync(d, 0)
                for w in windows:
                    x.XDestroyWindow(d, w)
                x.XSync(d, 0)
                made[0] += len(windows)

        t = threading.Thread(target=churn)
        t.start()
        try:
            for _ in range(300):
                ok, windows = self.s.invoke("list_windows")
                self.assertTrue(ok, windows)
                self.assertIsInstance(windows, list)
        finally:
            done.set()
            t.join()
            x.XCloseDisplay(d)
        self.assertGreater(made[0], 1000)
        self.assertIsNone(self.s.proc.poll())
        self.assertEqual(self.s.invoke("toggle_pause"), (False, "Nie trwa nagrywanie"))


if __name__ == "__main__":
    unittest.main()
