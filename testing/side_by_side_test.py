#!/usr/bin/python3
"""scripts/side_by_side.sh: it returns once each of its own jobs has ended, whatever other
background jobs the shell has, and it counts its own failures and no one else's."""
import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(os.environ.get("VT_SOURCE_DIR", pathlib.Path(__file__).parents[1])) / "scripts/side_by_side.sh"

# Each item writes its name into the folder once it has slept its share; "fail" items exit 3.
# Before side_by_side runs, the shell starts jobs of its own that end at once (failing),
# as the test command's background builds do.
PROGRAM = r"""
set -euo pipefail
source "$1"; dir=$2; shift 2
others=$1; shift
item() {
  sleep "${1#*:}"
  echo > "$dir/${1%%:*}"
  case $1 in fail*) exit 3 ;; esac
}
for ((i = 0; i < others; i++)); do (exit 5) & done
status=0
side_by_side 2 item "$@" || status=$?
ls "$dir" | sort | tr '\n' ' '
echo "status $status"
"""


def run(others, *items):
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(["bash", "-c", PROGRAM, "side_by_side_test", str(SCRIPT), folder, str(others), *items],
                              capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError(f"the program failed: {done.stderr}")
        return done.stdout.strip()


class SideBySide(unittest.TestCase):
    def test_every_item_has_ended_when_it_returns(self):
        # name:seconds; the last ones are slow, so a loop that counted another job as its own
        # would return before they wrote their names.
        cases = [
            ("no other jobs", 0, ["a:0", "b:0.1", "c:0.5", "d:0.8"], "a b c d status 0"),
            ("two other jobs ended, one failed", 2, ["a:0", "b:0.1", "c:0.5", "d:0.8"], "a b c d status 0"),
            ("a failing item among them", 2, ["a:0", "fail-b:0.1", "c:0.5"], "a c fail-b status 1"),
            ("the last item fails", 2, ["a:0", "b:0", "fail-c:0.8"], "a b fail-c status 1"),
            ("fewer items than jobs", 3, ["a:0.5"], "a status 0"),
        ]
        for name, others, items, expected in cases:
            with self.subTest(name):
                self.assertEqual(run(others, *items), expected)


if __name__ == "__main__":
    unittest.main()
