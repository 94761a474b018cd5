#!/bin/sh
# Runs an entry's command against a program of the build's own making (the
# copy of the program that re-executes itself at start-up), which cannot be
# made of the executable that PTRACE_TEST_PROGRAM names. Before it runs,
# it writes to RECORD, as JSON, which program the command tests and which
# one PTRACE_TEST_PROGRAM named (null where unset): tests/report says so
# where they differ, so that the entry's rows are not taken for the named
# program's.
# usage: own_program.sh RECORD PROGRAM COMMAND...
set -eu
record=$1 program=$2
shift 2
# A JSON string of $1: backslashes and quotes escaped.
json() { printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"; }
named=null
[ -z "${PTRACE_TEST_PROGRAM:-}" ] || named=$(json "$PTRACE_TEST_PROGRAM")
mkdir -p "$(dirname "$record")"
printf '{"tested": %s, "named": %s}\n' "$(json "$program")" "$named" > "$record"
PTRACE_TEST_PROGRAM=$program
export PTRACE_TEST_PROGRAM
exec "$@"
