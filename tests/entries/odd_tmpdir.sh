#!/bin/sh
# Runs an entry with a TMPDIR that a machine may give: mounted noexec, its
# path with spaces and non-ASCII letters. The entry must pass, its scratch
# directory elsewhere and said so (tests/entries/exec_scratch.sh). As root,
# in a mount namespace of its own (the tmpfs ends with it); else skipped.
# usage: tests/entries/odd_tmpdir.sh COMMAND ARGS...
[ "$(id -u)" -eq 0 ] || { echo "not root: a noexec tmpfs needs a mount of its own"; exit 77; }
why=$(unshare --mount --propagation private true 2>&1) ||
  { echo "no mount namespace here: $why"; exit 77; }
parent=$(mktemp -d) || exit 1
trap 'rm -rf "$parent"' EXIT
odd="$parent/tmp dir ü"
mkdir "$odd" || exit 1
# shellcheck disable=SC2016
unshare --mount --propagation private sh -c '
  mount -t tmpfs -o noexec,mode=1777 odd-tmpdir "$1" || exit 125
  odd=$1
  shift
  TMPDIR=$odd "$@"' sh "$odd" "$@" > "$parent/out" 2>&1
status=$?
cat "$parent/out"
[ "$status" -eq 0 ] || { echo "FAILED: status $status with TMPDIR=$odd (noexec)"; exit 1; }
grep -q "^exec_scratch: programs cannot run from $odd" "$parent/out" ||
  { echo "FAILED: the entry did not say where its scratch directory went instead of $odd"; exit 1; }
echo "passed with TMPDIR=$odd, mounted noexec"
