#!/usr/bin/env bash
# Sets up the machine, builds the desktop application and starts it.
#
#   - Without VANTRELO_API_URL the loopback relay and REST stand-ins (testing/standins.py) are
#     started once and shared by every run on this machine (one set per version of their
#     sources); each run signs in its own development account, so a second run is a second
#     player who can join the first one's room.
#   - Every run has its own data and log folders (printed at the start).
#   - Audio: the system's default device (JACK when a JACK server runs, else ALSA); with
#     neither, the application runs without sound and says so.
#   - Without a display the application runs under Xvfb and writes a screenshot of its first
#     screen to a path printed here.
#   - On a display without hardware OpenGL (Xvfb, or one whose renderer is llvmpipe or another
#     software rasteriser: scripts/display-rendering.sh) the window draws without the webview's
#     GPU compositing, as the tests do (VANTRELO_SOFTWARE_RENDERING=1): that compositing would
#     run on the processor there. With hardware OpenGL the webview keeps its default.
#     VANTRELO_SOFTWARE_RENDERING=0 or 1 set beforehand decides instead.
#
#   bash scripts/run.sh [--open | --join CODE | --sign-in]
#     --open       opens a room at start and prints its code
#     --join CODE  joins that room at start (the window then shows that room)
#     --sign-in    production mode: no development account; the sign-in stand-in
#                  (testing/signin_standin.py) stands in for Google and the identity service,
#                  so the page's "用 Google 登入" goes through the whole sign-in on this machine
set -euo pipefail
sign_in=""
case "${1:-}" in
  --open) export VANTRELO_OPEN=1 ;;
  --join) [ -n "${2:-}" ] || { echo "run.sh: --join needs the room's code" >&2; exit 2; }; export VANTRELO_JOIN="$2" ;;
  --sign-in) sign_in=1 ;;
  "") ;;
  *) echo "usage: bash scripts/run.sh [--open | --join CODE | --sign-in]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh

# The packages the window needs at run time, named when missing (setup.sh installs them).
missing=()
for p in libwebkit2gtk-4.1-0 libgtk-3-0 xvfb; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run.sh: missing package(s): ${missing[*]} (bash scripts/setup.sh installs them)" >&2
  exit 1
fi

# The build tool's "[done/total] step" lines as progress: one line rewritten in place on a
# terminal, else a line at every tenth of the steps; every line goes to the log as well.
progress() {  # log
  local line tenth=0 last=""
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$1"
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    local step=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]} what=${BASH_REMATCH[3]}
    if [ -t 1 ]; then
      last="[$step/$total] $what"
      printf '\r\033[K%s' "${last:0:$(( $(tput cols 2>/dev/null || echo 100) - 1 ))}"
    elif [ $((step * 10 / total)) -gt "$tenth" ] || [ "$step" = "$total" ]; then
      tenth=$((step * 10 / total))
      echo "   $step of $total steps done (${SECONDS} s)"
    fi
  done
  [ -z "$last" ] || printf '\r\033[K'
}

first=""
[ -f build/app/build.ninja ] || first="; the first build takes some minutes"
echo "== building the application (build/app$first)"
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
cmake -S . -B build/app -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_TESTS=OFF >/dev/null
log=$(mktemp)
SECONDS=0
if ! cmake --build build/app --target vantrelo 2>&1 | progress "$log"; then
  cat "$log"; rm -f "$log"; echo "run.sh: the build failed" >&2; exit 1
fi
rm -f "$log"

run_dir=$(mktemp -d /tmp/vantrelo-run-XXXXXX)
export XDG_DATA_HOME="$run_dir/data" XDG_STATE_HOME="$run_dir/state"
echo "data folder: $XDG_DATA_HOME/Vantrelo"
echo "log folder:  $XDG_STATE_HOME/Vantrelo/Logs"

# The application first (it leaves its room and stops its engine, at most 10 s), then the
# X server it draws on.
app=""
xvfb=""
cleanup() {
  if [ -n "$app" ] && kill -0 "$app" 2>/dev/null; then
    kill -TERM "$app" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${VANTRELO_API_URL:-}" ]; then
  # Stand-ins started from other sources (an older checkout) serve other paths and replies:
  # each version of the stand-ins has a shared folder of its own.
  shared=/tmp/vantrelo-standins-$(cat testing/*.py | sha256sum | cut -c1-12)
  mkdir -p "$shared"
  url=""
  if [ -f "$shared/pid" ] && kill -0 "$(cat "$shared/pid")" 2>/dev/null && [ -f "$shared/url" ]; then
    url=$(cat "$shared/url")
    echo "stand-ins: already running at $url"
  else
    # They end on their own after 30 minutes without traffic.
    setsid /usr/bin/python3 -u testing/standins.py --idle 1800 >"$shared/banner" 2>&1 < /dev/null &
    echo $! >"$shared/pid"
    for _ in $(seq 1 100); do
      url=$(awk '$1 == "API" { print $2 }' "$shared/banner" 2>/dev/null || true)
      [ -n "$url" ] && break
      sleep 0.1
    done
    if [ -z "$url" ]; then cat "$shared/banner" >&2; echo "run.sh: the stand-ins did not start" >&2; exit 1; fi
    echo "$url" >"$shared/url"
    echo "stand-ins: started at $url (relay and API on loopback; see $shared/banner)"
  fi
  export VANTRELO_API_URL="$url"
  if [ -z "$sign_in" ]; then
    export VANTRELO_DEV_ACCOUNT="${VANTRELO_DEV_ACCOUNT:-player-${run_dir##*-}}"
    echo "development account: $VANTRELO_DEV_ACCOUNT"
  fi
fi

if [ -n "$sign_in" ]; then
  unset VANTRELO_DEV_ACCOUNT
  # The stand-in reads commands on its standard input and ends when it closes: the sleep
  # holds it open for the stand-in's own idle limit.
  setsid bash -c 'sleep 1800 | exec /usr/bin/python3 -u testing/signin_standin.py --idle 1800' \
    >"$run_dir/signin-standin.out" 2>&1 < /dev/null &
  base=""
  for _ in $(seq 1 100); do
    base=$(sed -n 's/.*"url": "\([^"]*\)".*/\1/p' "$run_dir/signin-standin.out" 2>/dev/null | head -1)
    [ -n "$base" ] && break
    sleep 0.1
  done
  [ -n "$base" ] || { cat "$run_dir/signin-standin.out" >&2; echo "run.sh: the sign-in stand-in did not start" >&2; exit 1; }
  export VANTRELO_SIGNIN_BASE="$base" VANTRELO_FIREBASE_API_KEY="standin-key/+"
  export VANTRELO_GOOGLE_CLIENT_ID="standin-client.apps" VANTRELO_GOOGLE_CLIENT_SECRET="standin secret/+"
  echo "sign-in stand-in: $base (production mode, no development account)"
fi

if [ -z "${VANTRELO_AUDIO_BACKEND:-}" ]; then
  if command -v jack_lsp >/dev/null 2>&1 && timeout 2 jack_lsp >/dev/null 2>&1; then
    echo "audio: the running JACK server"
  elif ls /dev/snd/pcmC*p >/dev/null 2>&1; then
    echo "audio: the system's default ALSA device"
  else
    export VANTRELO_AUDIO_BACKEND=null
    echo "audio: no sound device found (no JACK server, no ALSA playback device): running without sound"
  fi
fi

if [ -z "${DISPLAY:-}" ]; then
  exec {fd}<> <(:)
  # In a session of its own: Ctrl-C reaches the application, which then needs its display.
  setsid Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >"$run_dir/xvfb.log" 2>&1 &
  xvfb=$!
  read -r -t 20 number <&"$fd" || { echo "run.sh: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$number"
  export VANTRELO_SCREENSHOT="$run_dir/first-screen.png"
  echo "no display: running under Xvfb on $DISPLAY; the first screen is written to $VANTRELO_SCREENSHOT"
  echo "(Ctrl-C ends the application)"
fi

if [ -z "${VANTRELO_SOFTWARE_RENDERING:-}" ]; then
  if [ -n "$xvfb" ]; then
    rendering="software (run.sh's own Xvfb has no hardware OpenGL)"
  else
    rendering=$(bash scripts/display-rendering.sh)
  fi
  if [ "${rendering%% *}" = software ]; then
    export VANTRELO_SOFTWARE_RENDERING=1
    echo "rendering: without GPU compositing, as the tests draw ${rendering#software }"
  else
    echo "rendering: the webview's default ${rendering#default }"
  fi
elif [ "$VANTRELO_SOFTWARE_RENDERING" = 1 ]; then
  echo "rendering: without GPU compositing (VANTRELO_SOFTWARE_RENDERING=1)"
else
  echo "rendering: the webview's default (VANTRELO_SOFTWARE_RENDERING=$VANTRELO_SOFTWARE_RENDERING)"
fi

build/app/src/shell/vantrelo &
app=$!
wait "$app"
