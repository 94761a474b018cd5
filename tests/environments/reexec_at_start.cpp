// Linked into a copy of the program, this re-executes it once at start-up
// with address randomisation off, as a sanitizer runtime does when it finds
// the address space randomised (ThreadSanitizer's on arm64). The suite runs
// its table against that copy: the re-exec belongs to the start-up, and the
// outcomes and records must be the program's own.

#include <fcntl.h>
#include <sys/personality.h>
#include <unistd.h>

namespace {

// The arguments, from /proc/self/cmdline: glibc passes main's to the
// initialisers, musl none.
char arguments[64 * 1024];
char *argv[256];

void reexec() {
  const int persona = personality(0xffffffff);
  if (persona == -1 || (persona & ADDR_NO_RANDOMIZE)) return;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t size = 0;
  for (ssize_t n;
       (n = read(fd, arguments + size, sizeof arguments - 1 - size)) > 0;) {
    size += n;
  }
  close(fd);
  unsigned count = 0;
  for (ssize_t at = 0; at < size && count + 1 < sizeof argv / sizeof *argv;
       at += 1) {
    argv[count++] = arguments + at;
    while (at < size && arguments[at] != '\0') ++at;
  }
  argv[count] = nullptr;
  if (personality(persona | ADDR_NO_RANDOMIZE) == -1) return;
  execve("/proc/self/exe", argv, environ);
}

// Runs before main and the other initialisers, as a runtime's does.
[[gnu::used,
  gnu::section(".init_array.00100")]] void (*const kReexec)() = reexec;

}  // namespace
