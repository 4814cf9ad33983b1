#!/usr/bin/env bash
# How the application's window draws on the display in DISPLAY, by the display's OpenGL
# renderer (glxinfo): one line, "software (WHY)" when the renderer is a software rasteriser
# (llvmpipe, softpipe, swrast; an X server without hardware GL such as Xvfb) or there is no
# OpenGL at all, where the webview's GPU compositing would run on the processor; otherwise
# "default (RENDERER)", the webview's own compositing on the hardware.
#
#   bash scripts/display-rendering.sh
set -euo pipefail
[ -n "${DISPLAY:-}" ] || { echo "display-rendering.sh: DISPLAY is not set" >&2; exit 2; }
command -v glxinfo >/dev/null || { echo "display-rendering.sh: glxinfo is missing (bash scripts/setup.sh installs mesa-utils)" >&2; exit 2; }
if ! info=$(timeout 20 glxinfo -B 2>/dev/null); then
  echo "software (no OpenGL on $DISPLAY)"
  exit 0
fi
renderer=$(sed -n 's/^OpenGL renderer string: *//p' <<<"$info" | head -1)
accelerated=$(sed -n 's/^ *Accelerated: *//p' <<<"$info" | head -1)
case "$renderer" in
  "") echo "software (no OpenGL renderer on $DISPLAY)" ;;
  *llvmpipe*|*softpipe*|*swrast*|*"Software Rasterizer"*) echo "software (the display's OpenGL is $renderer)" ;;
  *)
    if [ "$accelerated" = no ]; then
      echo "software (the display's OpenGL is $renderer, not accelerated)"
    else
      echo "default ($renderer)"
    fi ;;
esac
