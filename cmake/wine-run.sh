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
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
