#!/bin/sh
# Runs the behaviour suite as an unprivileged user. As root, it copies the
# suite, the launcher, the harness probe and the program to a fresh directory that "nobody" can
# read and runs them there with setpriv; otherwise the suite's own run is
# already unprivileged and this skips (status 77).
# The suite's data files (the sets of rows, the gdb script, the C
# libraries' tables, the tables of outcomes and differences) are copied
# too: the tree may lie where nobody cannot read (/root).
# usage: unprivileged.sh SUITE LAUNCHER PROBE PROGRAM ROW_SETS GDB_SCRIPT
set -eu
[ "$(id -u)" -eq 0 ] || { echo "not root: the suite already runs unprivileged"; exit 77; }
command -v setpriv >/dev/null || { echo "setpriv not found"; exit 77; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/suite"
cp "$2" "$dir/launcher"
cp "$3" "$dir/probe"
cp "${PTRACE_TEST_PROGRAM:-$4}" "$dir/program"
cp "$5" "$dir/row-sets"
cp "$6" "$dir/gdb-clears-flag"
top=$(cd "$(dirname "$0")/../.." && pwd)
cp "$top/tests/tables/c-libraries" "$top/tests/tables/differences" "$top/kernel-ci/errors" \
  "$top/kernel-ci/outcomes" "$dir/"
chmod 755 "$dir" "$dir"/*
mkdir "$dir/tmp"
chown nobody:nogroup "$dir/tmp"
cd "$dir/tmp"
# The suite's report (GTEST_OUTPUT=xml:FILE) is written where nobody may
# write, then put where it was asked for.
report=${GTEST_OUTPUT#xml:}
status=0
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env PTRACE_TEST_LAUNCHER="$dir/launcher" PTRACE_TEST_PROGRAM="$dir/program" \
  PTRACE_TEST_ROW_SETS="$dir/row-sets" PTRACE_TEST_GDB_CLEARS_FLAG="$dir/gdb-clears-flag" \
  PTRACE_TEST_PROBE="$dir/probe" PTRACE_TEST_C_LIBRARIES="$dir/c-libraries" \
  PTRACE_TEST_ERRORS="$dir/errors" PTRACE_TEST_DIFFERENCES="$dir/differences" \
  PTRACE_TEST_OUTCOMES="$dir/outcomes" ${GTEST_OUTPUT:+GTEST_OUTPUT=xml:$dir/tmp/report.xml} \
  TEST_TMPDIR="$dir/tmp/" "$dir/suite" || status=$?
if [ -n "${GTEST_OUTPUT:-}" ] && [ -f "$dir/tmp/report.xml" ]; then
  mkdir -p "$(dirname "$report")" && cp "$dir/tmp/report.xml" "$report"
fi
exit "$status"
