#!/usr/bin/python3
"""cmake/wine-run.sh: a test program's output ends when the program does, even when it made
the desktop's explorer.exe, which Wine starts with the program's standard error and which
lives on while another program of the prefix runs.

The prefix is this test's own (VT_WINE_PREFIX), so the desktop process is the test's doing.
VT_WINE_RUN names the script, VT_PLATFORM_TESTS the platform tests' program: as the other
program it sleeps (VT_SPAWN_CHILD=hold, 60 s); its owned-window paint test makes the window."""
import os
import pathlib
import select
import subprocess
import unittest

from poll import until

WINE_RUN = os.environ["VT_WINE_RUN"]
PREFIX = os.environ["VT_WINE_PREFIX"]
PROGRAM = os.environ["VT_PLATFORM_TESTS"]
SERVER = "/usr/lib/wine/wineserver"


def desktops():
    """The prefix's explorer.exe processes."""
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            environ = (proc / "environ").read_bytes().split(b"\0")
            command = (proc / "cmdline").read_bytes()
        except OSError:
            continue
        if b"explorer.exe" in command and f"WINEPREFIX={PREFIX}".encode() in environ:
            found.append(int(proc.name))
    return found


class WineRun(unittest.TestCase):
    def fresh_prefix(self):
        subprocess.run([SERVER, "-k"], env={**os.environ, "WINEPREFIX": PREFIX}, stderr=subprocess.DEVNULL)
        # Starts the prefix's server and services (and makes the prefix the first time).
        subprocess.run(["bash", WINE_RUN, PREFIX, "cmd", "/c", "exit 0"], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The boot's desktop process ends once no program uses the desktop.
        until(lambda: not desktops(), "the boot's desktop process to end")

    def test_the_output_ends_with_the_program_that_made_the_desktop(self):
        self.addCleanup(subprocess.run, [SERVER, "-k"], env={**os.environ, "WINEPREFIX": PREFIX})
        # The streams apart, and as ctest gives them: one pipe for both.
        for merged in (False, True):
            with self.subTest(merged=merged):
                self.fresh_prefix()
                keeper = subprocess.Popen(["bash", WINE_RUN, PREFIX, PROGRAM],
                                          env={**os.environ, "VT_SPAWN_CHILD": "hold"}, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                program = subprocess.run(["bash", WINE_RUN, PREFIX, PROGRAM,
                                          "--gtest_filter=TargetWindow.APaintWhileIdleChangesNothing"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT if merged else subprocess.PIPE, timeout=120)
                # Its output reached its end (run waits for it) while the other program still ran.
                ended_first = keeper.poll() is None
                # The program's window made the desktop process, which outlives it.
                made_desktop = bool(desktops())
                subprocess.run([SERVER, "-k"], env={**os.environ, "WINEPREFIX": PREFIX})
                keeper.wait()
                self.assertTrue(ended_first, "the output ended only with the other program")
                self.assertEqual(program.returncode, 0, program.stdout.decode(errors="replace"))
                self.assertIn(b"[  PASSED  ] 1 test.", program.stdout)
                self.assertTrue(made_desktop, "no desktop process: the window made none")


class OutputCopy(unittest.TestCase):
    """The copy of a program's output (cmake/wine-output.py) between the program and ctest, or a
    test that talks to the program line by line."""
    MARK = "wine-run: the program ended 1.2"

    def copy(self):
        script = os.path.join(os.path.dirname(WINE_RUN), "wine-output.py")
        proc = subprocess.Popen(["/usr/bin/python3", script, self.MARK], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.stdin.close)
        return proc

    def read_within(self, proc, count):
        out = b""
        while len(out) < count:
            ready, _, _ = select.select([proc.stdout], [], [], 120)
            if not ready:
                break
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        return out

    def test_a_whole_line_is_copied_before_the_next_comes(self):
        proc = self.copy()
        line = b'{"ok":true,"seq":1,"value":[{"title":"a reply longer than the mark"}]}\r\n'
        proc.stdin.write(line)
        proc.stdin.flush()
        self.assertEqual(self.read_within(proc, len(line)), line)

    def test_the_start_of_the_mark_waits_and_the_mark_ends_the_copy(self):
        proc = self.copy()
        proc.stdin.write(b"out " + self.MARK[:10].encode())
        proc.stdin.flush()
        self.assertEqual(self.read_within(proc, 4), b"out ")
        proc.stdin.write(self.MARK[10:].encode() + b" after")
        proc.stdin.flush()
        self.assertEqual(proc.stdout.read(), b"")  # the mark is not copied, nor what follows


if __name__ == "__main__":
    unittest.main()
