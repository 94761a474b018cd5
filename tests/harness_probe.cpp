// The harness probe: a real row first runs this under its condition's
// command, to tell a command that cannot work here from a faulty program.
// Static, so that it starts in any root.
//
// With the argument "trace" it also measures, once per suite run, whether
// this machine lets a child be traced as the program's child asks to be: a
// child of the probe asks for it (PTRACE_TRACEME), writes "traceme: ok" or
// "traceme: " and the error, and then tries to exec kNowhere, which names
// no file, so that a launcher that records the probe has a path to read
// from the child's memory.

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

constexpr char kNowhere[] = "/dev/null/probe";

int main(int argc, char **argv) {
  std::puts("probe");
  if (argc > 1 && std::strcmp(argv[1], "trace") == 0) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      errno = 0;
      long rc = ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      std::printf("traceme: %s\n", rc == 0 ? "ok" : std::strerror(errno));
      std::fflush(stdout);
      execv(kNowhere, argv);
      _exit(0);
    }
    if (child > 0) waitpid(child, nullptr, 0);
  }
  return 3;
}
