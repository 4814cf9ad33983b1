#!/usr/bin/python3
"""cmake/wine-results.py: a killed program's results count only when this run wrote them whole
and they say that tests ran and none failed."""
import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).parents[1] / "cmake" / "wine-results.py"
PASSED = '<?xml version="1.0"?>\n<testsuites tests="1" failures="0" disabled="0" errors="0" time="4.3" name="AllTests">' \
         '<testsuite name="EditorScreen" tests="1" failures="0" errors="0"><testcase name="A" status="run"/></testsuite></testsuites>\n'


class Results(unittest.TestCase):
    def test_only_fresh_whole_passing_results_count(self):
        cases = [
            ("passed", PASSED, False, ""),
            ("a failure", PASSED.replace('failures="0" disabled', 'failures="1" disabled'), False,
             "1 of its 1 tests failed and 0 erred"),
            ("an error", PASSED.replace('errors="0" time', 'errors="1" time'), False, "0 of its 1 tests failed and 1 erred"),
            ("no test", PASSED.replace('tests="1" failures="0" disabled', 'tests="0" failures="0" disabled'), False,
             "it ran no test"),
            ("cut off as it was written", PASSED[:120], False, "its results file is not whole"),
            ("another program's file", PASSED.replace("testsuites", "report"), False, "holds no test suites"),
            ("left by an earlier run", PASSED, True, "its results file is older than this run"),
            ("never written", None, False, "its results file cannot be read"),
        ]
        for name, text, stale, why in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                results = pathlib.Path(folder, "results.xml")
                since = pathlib.Path(folder, "since")
                since.write_text("")  # the run starts, then the program writes its results
                if text is not None:
                    results.write_text(text)
                if stale:
                    os.utime(results, ns=(0, 0))
                done = subprocess.run(["/usr/bin/python3", str(SCRIPT), str(results), str(since)],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1 if why else 0, done.stdout)
                self.assertIn(why, done.stdout)


if __name__ == "__main__":
    unittest.main()
