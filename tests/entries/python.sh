#!/bin/sh
# Runs one of the suite's Python scripts for a CTest entry with python3: the
# one that configure found, else the first on PATH, looked up as the entry
# runs, so that python3 installed (or removed) after configuring counts.
# Where there is none, the entry skips (77) saying so; what a script needs
# beyond python3 (a module, a runner), it checks itself.
# usage: tests/entries/python.sh PYTHON SCRIPT ARGS...
python=$1
shift
for interpreter in "$python" python3; do
  if command -v "$interpreter" > /dev/null; then
    exec "$interpreter" "$@"
  fi
done
echo "python3 is not installed (Debian package python3)"
exit 77
