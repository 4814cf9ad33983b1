#!/usr/bin/env bash
# wine-display-run.sh PREFIX PROGRAM ARGS...: runs a Windows program under Wine with a display:
# a virtual X server of its own (Xvfb on a display number it picks itself) and the private Wine
# prefix PREFIX, created on first use, whose wine server runs with that display and ends with
# the run (a later run has another display). One run at a time per prefix.
set -euo pipefail
export WINEPREFIX=$1; shift
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX.lock"
flock 9

number=$(mktemp)
Xvfb -displayfd 5 -screen 0 640x480x24 -nolisten tcp 5>"$number" >/dev/null 2>&1 9>&- &
xvfb=$!
cleanup() {
  "$server" -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -f "$number" "${started:-}"
}
trap cleanup EXIT
# The server writes its display number once it takes connections.
for _ in $(seq 1 500); do
  [ -s "$number" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "wine-display-run: Xvfb did not start"; exit 1; }
  sleep 0.02
done
[ -s "$number" ] || { echo "wine-display-run: Xvfb gave no display in 10 s"; exit 1; }
export DISPLAY=":$(head -n1 "$number")"

# As cmake/wine-run.sh: audio through Wine's ALSA driver alone, the prefix's own credentials.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winepulse.drv=" VT_KEYRING_SESSION=1
boot=(); [ -f "$WINEPREFIX/system.reg" ] || boot=(-i)
"$wine" wineboot "${boot[@]}" </dev/null >/dev/null 2>&1 9>&- || true
# The wine server ends with SIGKILL the prefix's processes that outlast their end (traced runs
# show it so ending wineboot's); on a busy machine it has so ended a test program after the
# program had written all its results. Such an end counts as the results file (GTEST_OUTPUT)
# says, when this run wrote it whole; any other end counts as it is.
started=$(mktemp)
status=0
"$wine" "$@" 9>&- || status=$?
if [ "$status" = 137 ] && [[ "${GTEST_OUTPUT:-}" == xml:Z:* ]]; then
  echo "wine-display-run: the program was killed (SIGKILL) as it ended: its results file decides"
  if /usr/bin/python3 "$(dirname "$0")/wine-results.py" "${GTEST_OUTPUT#xml:Z:}" "$started"; then status=0; fi
fi
rm -f "$started"
exit "$status"
