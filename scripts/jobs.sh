# Sourced: the test command's background jobs.
#
# side_by_side JOBS FUNCTION ITEM... runs `FUNCTION ITEM` for each ITEM in the
# background, at most JOBS at a time, and returns once every one of them has ended: 0 when all
# succeeded, 1 when any failed. It waits for its own jobs only: a bare `wait -n` also returns
# for any other background job of the shell (a build started before), and counting that as one
# of its own would leave the last items running unwaited, their failures uncounted.
side_by_side() {
  local jobs=$1 run=$2 item failed=0
  shift 2
  local -A mine=()
  for item in "$@"; do
    while [ "${#mine[@]}" -ge "$jobs" ]; do
      side_by_side_reap || failed=1
    done
    "$run" "$item" &
    mine[$!]=1
  done
  while [ "${#mine[@]}" -gt 0 ]; do
    side_by_side_reap || failed=1
  done
  return "$failed"
}

# One of side_by_side's jobs ended: its status, and it is no longer counted. A job that ended
# before the shell started another may have left the shell's job table already (its status
# kept apart), where `wait -n` no longer finds it and fails: `wait PID` still gives that status.
side_by_side_reap() {
  local pid done_pid status
  while :; do
    for pid in "${!mine[@]}"; do
      if ! kill -0 "$pid" 2>/dev/null; then
        unset "mine[$pid]"
        status=0
        wait "$pid" || status=$?
        return "$status"
      fi
    done
    done_pid="" status=0
    wait -n -p done_pid "${!mine[@]}" 2>/dev/null || status=$?
    if [ -n "${done_pid:-}" ]; then
      unset "mine[$done_pid]"
      return "$status"
    fi
    # None it could report: the one that ended meanwhile is found above.
    sleep 0.01
  done
}

# finish_in_foreground PID: the run now waits for the background job PID, the leader of a
# process group and session of its own (setsid) working at the lowest priority (lowest.sh),
# where other work on the machine can starve it without end. A job that has ended gives its
# status. One still running is raised to the run's own priority and waited for, keeping its
# progress; where raising is not allowed (only a privileged user may lower a nice value) it is
# stopped and gives 1, and the caller does what is left in the foreground (ninja and
# win-deps.sh both go on from where they were stopped).
finish_in_foreground() {
  local pid=$1 waited=0 member raised=1
  kill -0 "$pid" 2>/dev/null || { wait "$pid"; return; }
  echo "$(nice)" 2>/dev/null >"/proc/$pid/autogroup" || raised=0
  for member in $(pgrep -g "$pid"); do
    # (one that has ended since pgrep listed it needs no raising)
    renice -n "$(nice)" -p "$member" >/dev/null 2>&1 || ! kill -0 "$member" 2>/dev/null || raised=0
  done
  if [ "$raised" = 1 ]; then
    wait "$pid"
    return
  fi
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The whole group has to be gone before a build starts again in its folder; one that
  # outlives 30 s of TERM is killed.
  while kill -0 -- "-$pid" 2>/dev/null; do
    if [ "$waited" -ge 300 ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  return 1
}
