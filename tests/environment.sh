#!/bin/sh
# Runs the behaviour suite in one of the environments that a test runner may
# give the program, starting from one in which none of the variables that
# runners set (CI, TERM, LANG, LC_ALL) is set. The suite expects the same
# bytes in every one.
# usage: environment.sh NAME SUITE
#   ci               CI=true, as CI services set it
#   colour_terminal  TERM=xterm-256color
#   dumb_terminal    TERM=dumb
#   no_terminal      TERM unset
#   utf8_locale      LANG and LC_ALL set to C.UTF-8
#   stdin_closed     no descriptor 0
#   stdin_null       descriptor 0 on /dev/null
#   unlimited_stack  no stack size limit, which makes the TSan runtime
#                    re-execute the program at its start with a limit
set -eu
name=$1 suite=$2
unset CI TERM LANG LC_ALL
case $name in
  ci) CI=true exec "$suite" ;;
  colour_terminal) TERM=xterm-256color exec "$suite" ;;
  dumb_terminal) TERM=dumb exec "$suite" ;;
  no_terminal) exec "$suite" ;;
  utf8_locale)
    locale -a 2>/dev/null | grep -qix 'C.utf-\{0,1\}8' ||
      { echo "no C.UTF-8 locale installed"; exit 77; }
    LANG=C.UTF-8 LC_ALL=C.UTF-8 exec "$suite" ;;
  stdin_closed) exec "$suite" <&- ;;
  stdin_null) exec "$suite" </dev/null ;;
  unlimited_stack)
    ulimit -s unlimited 2>/dev/null ||
      { echo "cannot lift the stack size limit here"; exit 77; }
    exec "$suite" ;;
  *) echo "environment.sh: unknown environment $name" >&2; exit 2 ;;
esac
