# The run's account of its time, sourced by tests/run and tests/guests/run
# (bash): `timed PHASE COMMAND...` runs COMMAND (a program or a function)
# and adds a row "PHASE WALL USER SYSTEM" (seconds: its wall time and the
# processor time of it and its children) to the table of times that
# PTRACE_RUN_TIMES names (build/logs/times, whose header tests/run writes;
# nothing where unset). Its status is the command's.
timed() {
  local phase=$1 TIMEFORMAT
  shift
  if [ -z "${PTRACE_RUN_TIMES:-}" ]; then
    "$@"
    return
  fi
  TIMEFORMAT="$phase %R %U %S"
  # time's line alone goes to the table; the command's stderr stays its own.
  { time "$@" 2>&4 4>&-; } 4>&2 2>> "$PTRACE_RUN_TIMES"
}
