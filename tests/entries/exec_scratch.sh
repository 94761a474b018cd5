#!/bin/sh
# Runs an entry that puts programs in a scratch directory and runs them
# there (an installed prefix, a runner's stand-ins, a copy of the suite)
# with a TMPDIR where programs can run: the one it got, else /var/tmp, else
# /tmp, saying which it took. A TMPDIR mounted noexec is the machine's
# choice, not the program's fault. With --as USER, that user must be able to
# run them there too (a TMPDIR under /root is not).
# usage: tests/entries/exec_scratch.sh [--as USER] COMMAND ARGS...
user=""
if [ "${1:-}" = --as ]; then
  user=$2
  shift 2
fi
# Whether a program copied into directory $1 runs there (as $user; through
# env, since setpriv still holds root's capabilities as it starts a program).
runs_there() {
  scratch=$(mktemp -d "$1/exec-scratch.XXXXXX" 2>/dev/null) || return 1
  cp /bin/true "$scratch/true" && chmod 755 "$scratch" "$scratch/true" &&
    if [ -n "$user" ]; then setpriv --reuid="$user" --clear-groups env "$scratch/true"
    else "$scratch/true"; fi 2>/dev/null
  status=$?
  rm -rf "$scratch"
  return $status
}
asked=${TMPDIR:-/tmp}
for dir in "$asked" /var/tmp /tmp; do
  if runs_there "$dir"; then
    [ "$dir" = "$asked" ] ||
      echo "exec_scratch: programs cannot run from $asked${user:+ as $user}; the entry's scratch directory is in $dir"
    TMPDIR=$dir
    export TMPDIR
    exec "$@"
  fi
done
echo "exec_scratch: no temporary directory here lets programs run${user:+ as $user} ($asked, /var/tmp, /tmp); mount one without noexec and set TMPDIR to it"
exit 77
