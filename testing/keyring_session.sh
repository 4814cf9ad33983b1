#!/usr/bin/env bash
# Runs a test program inside a private D-Bus session with its own gnome-keyring (the Secret
# Service), unlocked with a throw-away password, in a private runtime and data folder: the
# keyring of the person running the tests is never touched.
#
#   keyring_session.sh PROGRAM [ARGS...]
set -euo pipefail
home=$(mktemp -d /tmp/vt-keyring-XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/runtime" "$home/data" "$home/config"
chmod 700 "$home/runtime"
export XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" HOME="$home"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec timeout 120 dbus-run-session -- bash -c '
  printf "vt-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon registers on the bus in the background: wait (bounded) until it answers.
  for _ in $(seq 1 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.1
  done
  VT_KEYRING_SESSION=1 "$@"
' keyring-session "$@"
