#!/usr/bin/env bash
# The test command as a machine that never ran it runs it: the committed tree cloned afresh
# and run with an empty HOME of its own, so ccache, the npm cache and the Windows dependency
# prefix all start empty (the machine's Debian packages are what setup.sh leaves them).
#
#   scripts/rehearse.sh [--home DIR] [--load] [--keep] [--log FILE]
#
# --home DIR  runs with DIR as HOME (made when missing): a second rehearsal with the first's
#             DIR finds its caches warm.
# --load      runs the command under scripts/test-under-load.sh: busy processes, twice the
#             cores this process may run on, beside it for its whole run.
# --keep      keeps the clone (its build trees are several GB) instead of removing it.
# Pin it with taskset (`taskset -c 0,1 bash scripts/rehearse.sh`): the command and its busy
# processes take the cores the rehearsal may use. The whole output goes to FILE (default
# build/rehearsal.log in this checkout); the last lines give the time, the cores and the loads.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

home="" load=0 keep=0 log=$here/build/rehearsal.log
while [ $# -gt 0 ]; do
  case $1 in
    --home) home=$2; shift 2 ;;
    --load) load=1; shift ;;
    --keep) keep=1; shift ;;
    --log) log=$2; shift 2 ;;
    *) echo "usage: $0 [--home DIR] [--load] [--keep] [--log FILE]" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d /tmp/vt-rehearsal-XXXXXX)
if [ -z "$home" ]; then
  home=$work/home
fi
mkdir -p "$home" "$(dirname "$log")"
cleanup() {
  if [ "$keep" = 1 ]; then
    echo "== rehearsal: the clone stays in $work/vantrelo"
  else
    rm -rf "$work/vantrelo"
  fi
  # an empty HOME made for this run goes with it
  [ "$home" = "$work/home" ] && [ "$keep" = 0 ] && rm -rf "$home"
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

commit=$(git -C "$here" rev-parse HEAD)
git clone --quiet --no-local "$here" "$work/vantrelo"
git -C "$work/vantrelo" checkout --quiet --detach "$commit"

command=(bash .ci/run)
[ "$load" = 1 ] && command=(bash scripts/test-under-load.sh --log "$work/under-load.log" -- bash .ci/run)

cores=$(nproc)
started=$SECONDS
start_load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== rehearsal of $commit in $work/vantrelo, HOME=$home, $cores cores (load average $start_load)" | tee "$log"
status=0
# Nothing of this shell's environment but the path and the user: no caches, displays or
# sessions of the machine's own user reach the run.
(cd "$work/vantrelo" &&
  env -i PATH="$PATH" HOME="$home" USER="${USER:-$(id -un)}" LOGNAME="${LOGNAME:-$(id -un)}" \
    LANG=C.UTF-8 TERM=dumb CI=true "${command[@]}") >>"$log" 2>&1 || status=$?
took=$((SECONDS - started))
{
  echo "== rehearsal: exit $status after ${took} s ($((took / 60)) min $((took % 60)) s) on $cores cores;" \
    "load average at the start $start_load, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$log"
exit "$status"
