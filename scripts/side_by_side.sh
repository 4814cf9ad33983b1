# Sourced: side_by_side JOBS FUNCTION ITEM... runs `FUNCTION ITEM` for each ITEM in the
# background, at most JOBS at a time, and returns once every one of them has ended: 0 when all
# succeeded, 1 when any failed. It waits for its own jobs only: a bare `wait -n` also returns
# for any other background job of the shell (a build started before), and counting that as one
# of its own would leave the last items running unwaited, their failures uncounted.
side_by_side() {
  local jobs=$1 run=$2 item done_pid failed=0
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

# One of side_by_side's jobs ended: its status, and it is no longer counted.
side_by_side_reap() {
  local status=0
  done_pid=""
  wait -n -p done_pid "${!mine[@]}" || status=$?
  if [ -z "$done_pid" ]; then
    echo "side_by_side: none of its jobs (${!mine[*]}) could be waited for" >&2
    mine=()
    return 1
  fi
  unset "mine[$done_pid]"
  return "$status"
}
