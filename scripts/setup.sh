#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the stand-in servers need.
# Idempotent: when everything is present it prints nothing and touches nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config
  # fuzzing: clang 16 is the first Debian clang whose C++23 mode can use libstdc++ 12's <expected>
  clang-16 libclang-rt-16-dev
  # libraries
  libsodium-dev nlohmann-json3-dev libfmt-dev libopus-dev portaudio19-dev
  libcli11-dev libcurl4-openssl-dev libboost1.81-dev
  # backing tracks: decoding, the 48 kHz converter's transforms; loudness oracle and test files
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libfftw3-dev libebur128-dev ffmpeg sox
  # a real audio server with a dummy driver gives the tests real device callbacks
  jackd2 libjack-jackd2-dev
  # the DAW plug-in's editor (Dear ImGui over OpenGL in an X11 window) and its screenshot
  # test: a virtual X server, software OpenGL and a Chinese font
  libimgui-dev libx11-dev libgl-dev libglx-mesa0 libgl1-mesa-dri xvfb fonts-noto-cjk
  # the desktop shell: a GTK window with a WebKitGTK webview, and brotli to compress the page
  # into the asset table at build time and decompress it when served
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev python3-brotli
  # run.sh asks the display's OpenGL renderer (glxinfo) whether the window draws in software
  mesa-utils
  # the window tests' drag source: a GTK window from Python, the pointer moved through XTest
  python3-gi gir1.2-gtk-3.0 libxtst6
  # the system credential store (the Secret Service) and, for its tests, a keyring daemon in a
  # private D-Bus session
  libsecret-1-dev gnome-keyring dbus
  # tests and benchmarks; libspeexdsp's jitter buffer is the benchmarks' peer only, and perf
  # profiles the callbacks (software events: cpu-clock)
  libgtest-dev libgmock-dev libbenchmark-dev libspeexdsp-dev linux-perf
  # the benchmarks' peers, run as programs beside the application: JackTrip and Jamulus in the
  # round trip on one JACK server, the Jamulus window in the idle one (xwininfo sees it shown)
  jacktrip jamulus x11-utils
  # stand-in servers and cross tests; mutagen reads the live stream's ID3 tags
  python3 python3-cryptography python3-mutagen
  # the Windows tree: mingw-w64 with posix threads, its tests under Wine, and what building
  # the dependency prefix from Debian's source packages needs (scripts/win-deps.sh)
  g++-mingw-w64-x86-64-posix wine64 dpkg-dev autoconf automake libtool
  # the update tests sign their packages with minisign and check its verdicts against ours
  minisign
)

# The page's packages (browser, fonts, image tools) are listed beside its own setup.
if [ -f scripts/page-packages.txt ]; then
  while read -r name _; do
    case "$name" in ""|\#*) ;; *) packages+=("$name") ;; esac
  done < scripts/page-packages.txt
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The page's npm tree, from its lock file.
[ -f scripts/setup-page.sh ] && bash scripts/setup-page.sh
exit 0
