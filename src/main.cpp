// Checks that a process can still trace a child from its main thread after
// the thread that forked and first traced the child has exited.
//
// Exit status: 77 skipped (the default), 0 passed, 1 failed.

#include <poll.h>
#include <pthread.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "ptrace_test.h"

// Runs only when asked to with an argument. Where the whole process is the
// tracer, the main thread's read races with the platform letting go of the
// child; Linux ties a tracee to the tracing thread, so there the read fails
// every time, whatever the timing. volatile: nothing in the program writes
// it, so link-time optimisation would fold it into a constant, and a
// debugger's write to it would change nothing.
volatile int skip_by_default = 1;

void fail(const char *message) {
  perror(message);
  exit(1);
}

// Sends sig to the single thread tid.
static long tkill(pid_t tid, int sig) { return syscall(SYS_tkill, tid, sig); }

int main(int argc, char **) {
  if (skip_by_default && argc <= 1) {
    puts(
        "Skipping test, has race condition with detaching thread\n"
        "Add \"run\" parameter to force test execution");
    return 77;
  }

  // A test runner reads stdout through a pipe, which is fully buffered: write
  // each progress line as it happens, so that a run that hangs or is killed
  // still shows how far it got, and lines interleave with stderr in order.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // The thread calls return their error number instead of setting errno.
  pthread_t thread;
  if (int err = pthread_create(&thread, nullptr, tracer_thread, nullptr)) {
    errno = err;
    fail("pthread_create");
  }
  void *result;
  if (int err = pthread_join(thread, &result)) {
    errno = err;
    fail("pthread_join");
  }

  poll(nullptr, 0, 1);

  errno = 0;
  ptrace(PTRACE_PEEKUSER, child_pid, nullptr, nullptr);
  if (errno != 0) {
    fail("attempting to ptrace from main after thread exit");
  }

  tkill(child_pid, SIGKILL);
  return 0;
}
