#!/usr/bin/python3
"""scripts/jobs.sh: side_by_side returns once each of its own jobs has ended, whatever other
background jobs the shell has, and counts its own failures and no one else's; a background build
that the run comes to wait for is finished in the foreground when it has not ended."""
import os
import pathlib
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(os.environ.get("VT_SOURCE_DIR", pathlib.Path(__file__).parents[1])) / "scripts/jobs.sh"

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


def side_by_side(others, *items):
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(["bash", "-c", PROGRAM, "jobs_test", str(SCRIPT), folder, str(others), *items],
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
                self.assertEqual(side_by_side(others, *items), expected)


# A job that ended and left the shell's job table before it was waited for (the shell drops an
# ended job from its table when it starts another, or when `jobs` reports it): its status
# still counts. A bare `wait -n` naming it fails with "no such job" and waits for the others.
REAPED = r"""
set -euo pipefail
source "$1"
(exit 3) & quick=$!
sleep 60 & slow=$!
while kill -0 "$quick" 2>/dev/null; do sleep 0.01; done
jobs >/dev/null
declare -A mine=(["$quick"]=1 ["$slow"]=1)
status=0
side_by_side_reap || status=$?
echo "status $status, $(( ${#mine[@]} )) left"
kill "$slow"
"""


class Reap(unittest.TestCase):
    def test_a_job_gone_from_the_job_table_gives_its_status(self):
        done = subprocess.run(["bash", "-c", REAPED, "jobs_test", str(SCRIPT)], capture_output=True, text=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "status 3, 1 left"), done.stderr)


# A background job as the test command starts its builds: a process group and session of its
# own at the lowest priority. "running" would go on for ten minutes, with a child of its own;
# "raised" ends once it runs at the caller's priority (at once when the caller runs at the lowest); "ok" and "failed" end at once, and are
# seen gone before finish_in_foreground is asked.
FOREGROUND = r"""
set -euo pipefail
source "$1"; dir=$2; kind=$3
case $kind in
  running) setsid bash scripts/lowest.sh bash -c 'sleep 600 & echo $! > "$0/child"; wait' "$dir" & ;;
  raised) setsid bash scripts/lowest.sh bash -c 'echo > "$0/child"; until [ "$(nice)" = "$1" ]; do sleep 0.05; done' "$dir" "$(nice)" & ;;
  ok) setsid bash scripts/lowest.sh true & ;;
  failed) setsid bash scripts/lowest.sh bash -c 'exit 4' & ;;
esac
pid=$!
if [ "$kind" = running ] || [ "$kind" = raised ]; then
  until [ -s "$dir/child" ]; do sleep 0.05; done
else
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
fi
status=0
finish_in_foreground "$pid" || status=$?
left=gone
if [ "$kind" = running ] && kill -0 "$(cat "$dir/child")" 2>/dev/null; then left=running; fi
echo "status $status, its child $left"
"""
# Only a privileged user may raise a job's priority: as root, the case that may not is run as
# the user nobody; as another user, no job is raised.
PRIVILEGED = os.geteuid() == 0
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if PRIVILEGED else []


class FinishInForeground(unittest.TestCase):
    def test_a_build_still_running_is_raised_or_stopped_and_one_that_ended_gives_its_status(self):
        cases = [
            ("still running, raised to the caller's priority", [], "raised",
             "status 0, its child gone" if PRIVILEGED else "status 1, its child gone"),
            ("still running, where raising is not allowed", UNPRIVILEGED, "running", "status 1, its child gone"),
            ("ended with success", [], "ok", "status 0, its child gone"),
            ("ended with a failure", [], "failed", "status 4, its child gone"),
        ]
        for name, user, kind, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if kind == "running" and os.nice(0) >= 19:
                    self.skipTest("run at the lowest priority already: every job is at the caller's")
                os.chmod(folder, 0o777)
                # The scripts run from copies in the case's own folder: the user nobody may not
                # reach into a checkout whose folders are its owner's alone (a fresh clone in a
                # private temporary folder).
                scripts = pathlib.Path(folder, "scripts")
                scripts.mkdir(mode=0o755)
                for name in ("jobs.sh", "lowest.sh"):
                    (scripts / name).write_bytes((SCRIPT.parent / name).read_bytes())
                    (scripts / name).chmod(0o644)
                done = subprocess.run([*user, "bash", "-c", FOREGROUND, "jobs_test", str(scripts / "jobs.sh"), folder, kind],
                                      cwd=folder, capture_output=True, text=True, timeout=120)
                self.assertEqual((done.returncode, done.stdout.strip()), (0, expected), done.stderr)


if __name__ == "__main__":
    unittest.main()
