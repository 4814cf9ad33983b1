#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM ARGS...: runs a Windows program under Wine in the private prefix
# PREFIX, created on first use. A wine server that outlives each program by a minute keeps
# the second and later starts quick (a fresh server costs seconds per test).
set -euo pipefail
export WINEPREFIX=$1; shift
# Audio through Wine's ALSA driver alone, never a sound server of the machine's, so that the
# audio tests meet the ALSA devices their configuration names.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winepulse.drv=" DISPLAY=
# The prefix's credential manager belongs to it alone, so the credential tests may use it.
export VT_KEYRING_SESSION=1
wine=/usr/lib/wine/wine64 server=/usr/lib/wine/wineserver
mkdir -p "$WINEPREFIX"
(
  flock 9
  # Refused while a server for this prefix already runs. A new server's first program starts
  # Wine's background services, which outlive it holding its standard streams: started here
  # with none, so that a test's output ends with the test. Neither may inherit the lock.
  if "$server" -p60 >/dev/null 2>&1 9>&-; then
    boot=(); [ -f "$WINEPREFIX/system.reg" ] || boot=(-i)
    "$wine" wineboot "${boot[@]}" </dev/null >/dev/null 2>&1 9>&- || true
  fi
  # Without a display Wine makes no window unless told to draw nowhere: the null driver lets
  # the tests' windows exist (hidden ones, and paint messages among them). Its crash dialog,
  # which could now be made and would wait for a click that never comes, is turned off.
  if [ ! -f "$WINEPREFIX/.test-settings" ]; then
    "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1 9>&- &&
      "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f </dev/null >/dev/null 2>&1 9>&- &&
      touch "$WINEPREFIX/.test-settings"
  fi
) 9>"$WINEPREFIX.lock"
# Wine gives every process it starts the starter's own standard error (the descriptor, whatever
# the Windows handles say), and the desktop's explorer.exe, started by the first program that
# makes a window, lives on until no program of the prefix is left: ctest, which reads a test's
# output to its end, would wait for it too. The program's streams go through copies that end
# when it does (cmake/wine-output.py), which its leftovers may hold but not ctest's.
mark="wine-run: the program ended $$.$SRANDOM"
relay=(/usr/bin/python3 "$(dirname "$0")/wine-output.py" "$mark")
exec 4> >(exec "${relay[@]}")
relays=($!)
if [ /dev/stdout -ef /dev/stderr ]; then
  exec 5>&4  # one stream, as ctest's: one copy keeps the order of what was written
else
  exec 5> >(exec "${relay[@]}" >&2 4>&-)
  relays+=($!)
fi
# Its standard input is this script's (a program started with & would get /dev/null).
"$wine" "$@" <&0 >&4 2>&5 4>&- 5>&- &
program=$!
trap 'kill -TERM "$program" 2>/dev/null' TERM INT
status=0
while :; do
  wait "$program" && status=0 || status=$?
  kill -0 "$program" 2>/dev/null || break  # a signal's trap ended the wait, not the program
done
printf '%s' "$mark" >&4
[ "${#relays[@]}" = 1 ] || printf '%s' "$mark" >&5
exec 4>&- 5>&-
wait "${relays[@]}"
exit "$status"
