// The harness probe: a real row first runs this under its condition's
// command, to tell a command that cannot work here from a faulty program.
// Static, so that it starts in any root.

#include <cstdio>

int main() {
  std::puts("probe");
  return 3;
}
