// The secondary thread: forks a child that asks to be traced and execs
// /bin/true, waits for its exec stop and reads the child's user area.

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ptrace_test.h"

pid_t child_pid = 0;

namespace {

// Runs in the child: become a tracee, then exec so that the kernel stops us
// with SIGTRAP before /bin/true starts.
[[noreturn]] void run_traced_child() {
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1) {
    fail("Error: could not start trace");
  }
  char path[] = "/bin/true";
  char *const argv[] = {path, nullptr};
  execv(path, argv);
  fail("Exec returned. Whoops!");
}

}  // namespace

void *tracer_thread(void *) {
  child_pid = fork();
  if (child_pid == -1) {
    fail("Error: could not fork child process");
  }
  if (child_pid == 0) {
    run_traced_child();
  }

  puts("waiting for child");
  int status;
  errno = 0;
  if (waitpid(child_pid, &status, __WALL) < 0) {
    fail("wating for child from thread");
  }

  puts("ptracing child from thread");
  // A word read may legitimately be -1, so only errno tells a failure.
  errno = 0;
  ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
  if (errno != 0) {
    fail("attempting to ptrace peek from thread");
  }
  return nullptr;
}
