#!/bin/bash
# Runs a command (the behaviour suite) inside gVisor's sandbox, as
# `runsc do` makes one: the host's files seen as they are (no overlay, so
# that the suite's report and scratch files are the host's), no network,
# the environment and stdin as they came. gVisor's own kernel answers every
# system call of the suite, the launcher and the program.
# usage: gvisor.sh COMMAND [ARG...]
#
# runsc keeps its state (its sandbox's root) in a directory of its own
# under TMPDIR: here one made for this run, removed at the end however the
# run ends but SIGKILL. The sandbox and its processes end with runsc, and
# runsc with this script, SIGKILL too (setpriv --pdeathsig).
# Status 77 where gVisor cannot run here (not root, no runsc, no sandbox).
set -u
[ "$(id -u)" -eq 0 ] || { echo "not root: runsc do runs as root alone here"; exit 77; }
command -v runsc >/dev/null ||
  { echo "no runsc here: apt-get install runsc (Debian 12) runs gVisor"; exit 77; }

state=$(mktemp -d "${TMPDIR:-/tmp}/gvisor-XXXXXX") || exit 1
sandbox=(runsc --rootless --network=none --ignore-cgroups do -force-overlay=false -quiet)
# Stopped at any point from here on (under load, the probe below may take
# seconds), it ends the runsc it started and removes the state.
runsc=
cleanup() {
  [ -z "$runsc" ] || { kill -TERM "$runsc" 2>/dev/null; wait "$runsc"; }
  rm -rf "$state"
}
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 129' HUP
# Where runsc cannot make a sandbox at all (a chroot, where it may not
# re-execute itself into namespaces), say so with runsc's own words.
TMPDIR=$state "${sandbox[@]}" /bin/true > "$state/probe" 2>&1 < /dev/null &
runsc=$!
wait "$runsc"
probed=$?
runsc=
if [ "$probed" -ne 0 ]; then
  why=$(tail -n 1 "$state/probe")
  cleanup
  echo "gVisor cannot make a sandbox here (run on a machine, not in a chroot): $why"
  exit 77
fi

# TMPDIR inside is the one the suite was given (or none).
inside=(/usr/bin/env -u TMPDIR)
[ -z "${TMPDIR+set}" ] || inside=(/usr/bin/env "TMPDIR=$TMPDIR")
TMPDIR=$state setpriv --pdeathsig KILL "${sandbox[@]}" "${inside[@]}" "$@" <&0 &
runsc=$!
wait "$runsc"
status=$?
runsc=
cleanup
exit "$status"
