#!/usr/bin/env bash
# Runs a command at the lowest priority, to be started with setsid: a session of its own is a
# scheduling group of its own where the kernel groups by session, so the group is lowered too
# (nice alone would rank nothing against the other groups).
#   setsid bash scripts/lowest.sh COMMAND [ARGS...] &
echo 19 2>/dev/null >/proc/self/autogroup
exec nice -n 19 "$@"
