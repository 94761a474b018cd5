#!/bin/sh
# Stops the suite from outside, as a runner's timeout does, while a row's
# run hangs, and checks that nothing it started outlives it. For each kind
# of run (watched by the launcher, unwatched under the observer, each real
# condition with its own tool), a suite of that row alone runs on a program
# that never ends; after a few seconds each gets SIGTERM. Each must end
# with SIGTERM's status, and a moment later no process that any of them
# started may be left (they are told by a variable that every one
# inherits), nor any file they made in their temporary directory. As root,
# a file system mounted for the check must also be unmountable while the
# suites run. Given GVISOR (tests/environments/gvisor.sh), one row's suite
# also runs inside gVisor's sandbox, whose state directory goes in the same
# temporary directory (where it runs: as root, with runsc).
# usage: stopped.sh SUITE HANG [GVISOR]
set -u
suite=$1 hang=$2 gvisor=${3:-}
mark=stopped-$$-$(date +%s%N)
rows="forced_by_help forced_by_run real_trace_refused_under_strace
  real_exec_fails_without_true real_no_task_left_for_the_thread
  real_no_room_for_the_thread_stack real_proot_answers_every_request
  real_flag_cleared_runs_with_argument"
scratch=$(mktemp -d)
trap 'umount "$scratch/mounted" 2>/dev/null; rm -rf "$scratch"' EXIT
# The suites' temporary directory, which must be empty again once they are
# stopped (other uids' runs go through it).
tmp=$scratch/tmp
mkdir "$tmp"
# proot's own files, which a stopped proot leaves, are the scratch's.
mkdir "$scratch/proot"
export PROOT_TMP_DIR="$scratch/proot"
chmod 755 "$scratch"
chmod 1777 "$tmp"
mounted=""
if [ "$(id -u)" -eq 0 ]; then
  mkdir "$scratch/mounted"
  mount -t tmpfs stopped "$scratch/mounted" && mounted=yes
fi
failed=0
pids=""
for row in $rows; do
  PTRACE_STOPPED_MARK=$mark PTRACE_TEST_PROGRAM=$hang TEST_TMPDIR=$tmp \
    "$suite" --gtest_filter="*Outcome/$row" > "$scratch/$row.log" 2>&1 &
  pids="$pids $!:$row"
done
if [ -n "$gvisor" ] && [ "$(id -u)" -eq 0 ] && command -v runsc >/dev/null; then
  PTRACE_STOPPED_MARK=$mark PTRACE_TEST_PROGRAM=$hang TEST_TMPDIR=$tmp TMPDIR=$tmp \
    "$gvisor" "$suite" --gtest_filter="*Outcome/forced_by_run" > "$scratch/gvisor.log" 2>&1 &
  pids="$pids $!:gvisor"
fi
sleep 3
if [ -n "$mounted" ] && ! umount "$scratch/mounted" 2> "$scratch/umount"; then
  echo "FAILED: a file system mounted elsewhere cannot be unmounted while the suites run: $(cat "$scratch/umount")"
  failed=1
fi
# The processes that a suite started, by the variable they inherit.
started() {
  grep -l "PTRACE_STOPPED_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null |
    while read -r file; do
      pid=${file#/proc/}; pid=${pid%/environ}
      echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
    done
}
for entry in $pids; do
  pid=${entry%%:*}
  kill -0 "$pid" 2>/dev/null && kill -TERM "$pid"
done
start=$(date +%s%N)
for entry in $pids; do
  pid=${entry%%:*} row=${entry#*:}
  wait "$pid"
  status=$?
  if [ "$status" -eq 143 ]; then
    echo "$row: stopped by SIGTERM"
  elif [ "$status" -eq 77 ]; then
    # Its wrapper could not run here (gVisor in a chroot).
    echo "$row: not run here: $(head -n 1 "$scratch/$row.log")"
  elif grep -q "SKIPPED\|PASSED\|FAILED" "$scratch/$row.log"; then
    # It ended before the stop: the condition could not be made here.
    echo "$row: ended before it was stopped (status $status): $(grep -m1 -A1 'SKIPPED\|Failure' "$scratch/$row.log" | tail -n 1)"
  else
    echo "FAILED: $row: status $status, not SIGTERM's 143"
    failed=1
  fi
done
# A moment for the kernel to end what each stopped suite's end kills.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  [ -z "$(started)" ] && break
  sleep 0.3
done
echo "everything ended within $(( ($(date +%s%N) - start) / 1000000 )) ms of the stop"
left=$(started)
if [ -n "$left" ]; then
  echo "FAILED: still alive after the suites were stopped:"
  echo "$left" | sed 's/^/  /'
  echo "$left" | while read -r pid _; do kill -9 "$pid" 2>/dev/null; done
  failed=1
fi
if [ -n "$(ls -A "$tmp")" ]; then
  echo "FAILED: the stopped suites left files in their temporary directory:"
  ls -A "$tmp" | sed 's/^/  /'
  failed=1
fi
exit "$failed"
