// Linked into a copy of the program, this re-executes it once at start-up
// with address randomisation off, as a sanitizer runtime does when it finds
// the address space randomised (ThreadSanitizer's on arm64). The suite runs
// its table against that copy: the re-exec belongs to the start-up, and the
// outcomes and records must be the program's own.

#include <sys/personality.h>
#include <unistd.h>

namespace {

void reexec(int, char **argv, char **envp) {
  const int persona = personality(0xffffffff);
  if (persona == -1 || (persona & ADDR_NO_RANDOMIZE)) return;
  if (personality(persona | ADDR_NO_RANDOMIZE) == -1) return;
  execve("/proc/self/exe", argv, envp);
}

// Runs before main, with main's arguments, as a runtime's initialiser does.
[[gnu::used,
  gnu::section(".preinit_array")]] void (*const kReexec)(int, char **,
                                                         char **) = reexec;

}  // namespace
