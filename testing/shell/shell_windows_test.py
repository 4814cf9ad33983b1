#!/usr/bin/python3
"""The desktop application for Windows (Vantrelo.exe): what it imports, and its run under
Wine, which has no WebView2 runtime. There the loader finds no runtime, the webview cannot be
made, and the application says so in its error dialog, keeps the reason in its crash log, and
ends once the dialog is closed, stopping the engine it started. Meanwhile the window, the event
loop and the engine run as they would with a page: the test drives the page's command channel
through the bridge's own entry (the test build's driver on standard input) and reads what the
page would receive.

VT_SHELL_BINARY names the program, VT_WINE_RUN and VT_WINE_PREFIX how and where Wine runs it,
VT_WEBVIEW2_SHA256 the loader's recorded digest, VT_OBJDUMP the PE reader."""
import hashlib
import json
import os
import pathlib
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
from poll import BOUND, until  # noqa: E402

BINARY = pathlib.Path(os.environ["VT_SHELL_BINARY"])
WINE_RUN = os.environ["VT_WINE_RUN"]
PREFIX = os.environ["VT_WINE_PREFIX"]
SHA256 = pathlib.Path(os.environ["VT_WEBVIEW2_SHA256"])
OBJDUMP = os.environ["VT_OBJDUMP"]

# Libraries every Windows 10 and 11 ships in System32.
SYSTEM_LIBRARIES = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "ole32.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "winmm.dll", "wlanapi.dll", "ws2_32.dll",
}

TITLE = "Vantrelo 開不起來"
BUTTON = "結束 Vantrelo"
NO_RUNTIME = "Vantrelo 的畫面要靠 Microsoft Edge WebView2 執行階段(WebView2 Runtime)才能顯示,這台電腦上找不到它。"
VERSION_LINE = "系統:Windows,WebView2 讀不到"
FAILED_LINE = "網頁畫面建不起來,Vantrelo 要結束了:WebView2 的環境建不起來:"
NO_WEBVIEW_EXIT = 1


def windows_path(path):
    """The path as the program sees it, through Wine's drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


class Imports(unittest.TestCase):
    def test_it_imports_system_libraries_and_the_webview2_loader_alone(self):
        headers = subprocess.run([OBJDUMP, "-p", str(BINARY)], capture_output=True, text=True, check=True).stdout
        names = {line.split(":", 1)[1].strip().lower() for line in headers.splitlines()
                 if line.strip().startswith("DLL Name:")}
        self.assertIn("kernel32.dll", names)  # the reading worked
        self.assertIn("webview2loader.dll", names)
        self.assertEqual(names - SYSTEM_LIBRARIES - {"webview2loader.dll"}, set())

    def test_the_loader_beside_it_is_the_one_the_repository_records(self):
        recorded = {}
        for line in SHA256.read_text().splitlines():
            digest, name = line.split("  ", 1)
            recorded[name] = digest
        loader = BINARY.parent / "WebView2Loader.dll"
        self.assertEqual(hashlib.sha256(loader.read_bytes()).hexdigest(), recorded["build/native/x64/WebView2Loader.dll"])


class App:
    """One run of the program under Wine with folders of its own, driven line by line."""

    def __init__(self, test, api=True):
        self.test = test
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="vt-win-shell-"))
        self.local = self.home / "local"
        self.roaming = self.home / "roaming"
        self.local.mkdir()
        self.roaming.mkdir()
        # Wine sets the folder variables from its own profile: the test build takes these instead.
        env = {**os.environ, "VANTRELO_AUDIO_BACKEND": "null", "VANTRELO_DEV_ACCOUNT": "tester",
               "VANTRELO_TEST_LOCALAPPDATA": windows_path(self.local),
               "VANTRELO_TEST_APPDATA": windows_path(self.roaming)}
        env.pop("VANTRELO_API_URL", None)
        if api:
            # A loopback port that takes no connection: the engine starts, its calls fail at once.
            self.refuser = socket.socket()
            self.refuser.bind(("127.0.0.1", 0))
            env["VANTRELO_API_URL"] = f"http://127.0.0.1:{self.refuser.getsockname()[1]}"
        self.stderr = open(self.home / "stderr.txt", "wb")
        self.proc = subprocess.Popen(["bash", WINE_RUN, PREFIX, str(BINARY)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.lines = queue.Queue()
        self.seen = []
        self.seq = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)

    def _read(self):
        for raw in self.proc.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                pass  # not one of the driver's lines
        self.lines.put(None)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.reader.join(BOUND)  # it reads to the end of the program's output
        self.proc.stdout.close()
        self.stderr.close()
        if hasattr(self, "refuser"):
            self.refuser.close()

    def next_line(self, what, predicate):
        """The first line read from now on that `predicate` takes; every line is kept in seen."""
        for line in self.seen:
            if predicate(line):
                self.seen.remove(line)
                return line
        deadline = time.monotonic() + BOUND
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{what}: not within {BOUND} s; read meanwhile: {self.seen[-5:]}; "
                                     f"the log: {self.log_text()[-2000:]}")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"{what}: the program ended first; the log: {self.log_text()[-2000:]}")
            if predicate(line):
                return line
            self.seen.append(line)

    def ask(self, request):
        self.seq += 1
        seq = self.seq
        self.proc.stdin.write((json.dumps({"seq": seq, **request}) + "\n").encode())
        self.proc.stdin.flush()
        reply = self.next_line(f"the answer to {request}", lambda l: l.get("seq") == seq)
        self.test.assertTrue(reply["ok"], reply)
        return reply.get("value")

    def the_dialog(self):
        def shown():
            return [d for d in self.ask({"dialogs": True}) if d["title"] == TITLE]
        found = until(shown, "the error dialog")
        self.test.assertEqual(len(found), 1, found)
        return found[0]

    def page_call(self, call_id, command, args=None):
        """A page call through the bridge; its answer as the page would receive it."""
        self.ask({"invoke": {"id": call_id, "command": command, "args": args or {}}})
        return self.next_line(f"the answer to {command}",
                              lambda l: "answer" in l and l["answer"]["id"] == call_id)["answer"]

    def wait_end(self):
        try:
            return self.proc.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {BOUND} s")

    def logs(self):
        return self.local / "Vantrelo" / "Logs"

    def log_text(self):
        """The engine's log, after what the program wrote to standard error before (all of it
        when no engine redirected it)."""
        text = (self.home / "stderr.txt").read_text(errors="replace")
        try:
            return text + (self.logs() / "Vantrelo.log").read_text(errors="replace")
        except OSError:
            return text


class WithoutARuntime(unittest.TestCase):
    def test_the_person_is_told_the_engine_stops_and_the_program_ends(self):
        app = App(self)
        dialog = app.the_dialog()
        self.assertEqual(dialog["kind"], "error")
        self.assertEqual(dialog["buttons"], [BUTTON])
        # It belongs to the application's own window, which it holds until it is answered.
        self.assertEqual(dialog["parent"], "Vantrelo")
        self.assertTrue(dialog["modal"])
        self.assertIn(NO_RUNTIME, dialog["text"])
        self.assertIn(VERSION_LINE, dialog["text"])
        self.assertIn(windows_path(app.logs() / "Vantrelo.log"), dialog["text"])

        # Meanwhile the engine runs behind the page's command channel: a page request reaches
        # it through the bridge and its result comes back as the event "vt".
        app.ask({"tap": True})
        answer = app.page_call(7, "vt_command", {"id": 41, "json": json.dumps({"cmd": "state.get",
                                                                                 "args": {"reader": "t"}})})
        self.assertEqual(answer, {"id": 7, "ok": True, "value": None})

        def result_41(line):
            if line.get("event") != "vt" or not isinstance(line.get("payload"), str):
                return False
            message = json.loads(line["payload"])
            return message.get("type") == "result" and message["data"].get("id") == 41
        result = json.loads(app.next_line("the engine's result for request 41", result_41)["payload"])
        self.assertIn("ok", result["data"], result)
        self.assertIsNone(app.page_call(8, "vt_start_error")["value"])
        info = app.page_call(9, "app_info")
        self.assertTrue(info["ok"])
        self.assertEqual(info["value"]["platform"], "windows")
        self.assertEqual(info["value"]["version"], "3.16.0")
        snapshot = app.page_call(10, "vt_snapshot")["value"]
        self.assertIsInstance(json.loads(snapshot), dict)

        app.ask({"dialog": {"index": 0, "button": BUTTON}})
        self.assertEqual(app.wait_end(), NO_WEBVIEW_EXIT)

        log = app.log_text()
        self.assertIn(VERSION_LINE, log)
        self.assertIn("Vantrelo 引擎(函式庫模式)", log)  # the engine started in the process
        self.assertIn(FAILED_LINE, log)
        self.assertGreater(log.rfind("引擎結束"), log.find(FAILED_LINE), "the engine was not stopped after the failure")
        self.assertNotIn("頁面在視窗看得到的", log)  # the start-up watchdog did not fire as well
        crash = (app.logs() / "Vantrelo-crash.log").read_text()
        self.assertEqual(crash.count(FAILED_LINE), 1, crash)
        self.assertIn("0x80070002", crash)  # the loader's own answer: no runtime file found
        self.assertTrue(crash.endswith("\n\n"), crash)

    def test_the_close_box_ends_it_the_same_way(self):
        app = App(self)
        app.the_dialog()
        app.ask({"dialog": {"index": 0, "close": True}})
        self.assertEqual(app.wait_end(), NO_WEBVIEW_EXIT)
        log = app.log_text()
        self.assertGreater(log.rfind("引擎結束"), log.find(FAILED_LINE))

    def test_without_an_engine_the_dialog_still_comes_and_the_program_ends(self):
        app = App(self, api=False)  # no API server: the engine does not start
        dialog = app.the_dialog()
        self.assertIn(NO_RUNTIME, dialog["text"])
        app.ask({"tap": True})
        error = app.page_call(3, "vt_start_error")["value"]
        self.assertTrue(error["message"].startswith("引擎起不來:"), error)
        app.ask({"dialog": {"index": 0, "button": BUTTON}})
        self.assertEqual(app.wait_end(), NO_WEBVIEW_EXIT)
        self.assertIn(FAILED_LINE, app.log_text())


if __name__ == "__main__":
    unittest.main()
