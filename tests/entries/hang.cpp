// A stand-in for the program that never ends, for the check that a suite
// stopped from outside ends everything it started (tests/entries/stopped.sh).
// It has the program's flag, so that the gdb rows run it too.
#include <unistd.h>

int skip_by_default = 1;

int main() {
  for (;;) pause();
}
