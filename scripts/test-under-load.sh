#!/usr/bin/env bash
# Runs the test command with busy processes beside it and reports every test that failed.
#
#   scripts/test-under-load.sh [--load N] [--log FILE] [-- COMMAND...]
#
# COMMAND is `bash scripts/test.sh` unless given (for instance a test program with
# --gtest_repeat=20). N busy processes (default: twice the cores this process may run on, so
# `taskset -c 0,1` gives four) spin beside it for its whole run and are stopped when it ends,
# however it ends. The run does not stop at the first failing test: every ctest and every
# `node --test` it starts has its failure noted and the run goes on to the next phase (through
# stand-ins of the two programs placed first on PATH). At the end it prints each test that
# failed, the load it ran under and the command's own status; it exits 0 only when the
# command succeeded and no test failed. The whole output is kept in FILE (default
# build/test-under-load.log).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

load=$((2 * $(nproc)))
log=build/test-under-load.log
while [ $# -gt 0 ]; do
  case $1 in
    --load) load=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--load N] [--log FILE] [-- COMMAND...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || set -- bash scripts/test.sh
mkdir -p "$(dirname "$log")"

busy=()
shims=$(mktemp -d)
stop_busy() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap 'stop_busy; rm -rf "$shims"' EXIT
trap 'exit 130' INT TERM

# A failing ctest or `node --test` is noted in $VT_LOAD_NOTES and counts as done for the
# script that ran it, so the run goes on; everything else reaches the real program.
notes=$shims/notes
: >"$notes"
for program in ctest node; do
  real=$(command -v "$program") || continue
  cat >"$shims/$program" <<EOF
#!/usr/bin/env bash
if [ "$program" = node ] && [ "\${1:-}" != --test ]; then exec "$real" "\$@"; fi
status=0
"$real" "\$@" || status=\$?
if [ "\$status" != 0 ]; then
  echo "$program \$* (in \$PWD) exited \$status" >>"$notes"
  echo "-- under load: $program exited \$status; the run goes on"
fi
exit 0
EOF
  chmod +x "$shims/$program"
done

# Each spins until it is stopped, or until this script is gone should it be killed outright.
for ((i = 0; i < load; i++)); do
  (while kill -0 $$ 2>/dev/null; do for ((j = 0; j < 200000; j++)); do :; done; done) &
  busy+=($!)
done
echo "== under load: $load busy processes beside '$*' on $(nproc) cores (load average $(cut -d' ' -f1-3 /proc/loadavg))"

status=0
PATH="$shims:$PATH" "$@" 2>&1 | tee "$log" || status=${PIPESTATUS[0]}
ended_load=$(cut -d' ' -f1-3 /proc/loadavg)
stop_busy

failed=$(/usr/bin/python3 scripts/failed_tests.py "$log")
echo "== under load: done (load average at the end $ended_load); the command exited $status"
if [ -s "$notes" ]; then
  echo "-- test programs that failed:"
  sed 's/^/   /' "$notes"
fi
if [ -n "$failed" ]; then
  echo "== failed under load ($(echo "$failed" | wc -l) tests):"
  echo "$failed" | sed 's/^/   /'
  exit 1
fi
if [ "$status" != 0 ] || [ -s "$notes" ]; then
  echo "== no failed test named in the output, but the run did not succeed (see $log)"
  exit 1
fi
echo "== no test failed under load"
