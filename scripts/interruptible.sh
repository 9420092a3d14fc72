# Sourced by the scripts: `interruptible NAME COMMAND...` runs a long step (apt-get, pip, a build) in
# a session of its own, so that Ctrl-C at the terminal reaches only the script. The script then
# ends the step's processes and itself with the one line "NAME: interrupted" (exit code 130),
# instead of each process of the step printing its own report or traceback.
interruptible() {
  local name=$1 pid status=0
  shift
  setsid "$@" &
  pid=$!
  # shellcheck disable=SC2064  # the step's process group is fixed now
  trap "kill -TERM -- -$pid 2>/dev/null; wait $pid 2>/dev/null || true; echo '$name: interrupted' >&2; exit 130" INT
  wait "$pid" || status=$?
  trap - INT
  return "$status"
}
