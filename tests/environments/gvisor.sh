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
# Where runsc cannot make a sandbox at all (a chroot, where it may not
# re-execute itself into namespaces), say so with runsc's own words.
if ! why=$(TMPDIR=$state "${sandbox[@]}" /bin/true 2>&1 </dev/null); then
  rm -rf "$state"
  echo "gVisor cannot make a sandbox here (run on a machine, not in a chroot): $(echo "$why" | tail -n 1)"
  exit 77
fi
runsc=
# The sandbox's own processes may still write their state for a moment
# after runsc has ended (stopped under load): it is removed until it stays
# gone, for up to 2 s.
cleanup() {
  [ -z "$runsc" ] || { kill -TERM "$runsc" 2>/dev/null; wait "$runsc"; }
  for _ in $(seq 20); do
    rm -rf "$state" 2>/dev/null
    [ -e "$state" ] || return 0
    sleep 0.1
  done
}
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 129' HUP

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
