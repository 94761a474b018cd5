// Shared by the test driver and the tracer thread.
#pragma once

#include <sys/types.h>

// The traced child, forked by the tracer thread and read again by main.
extern pid_t child_pid;

// Start routine of the secondary thread: forks the traced child, waits for
// its exec stop and reads its user area once.
void *tracer_thread(void *arg);

// Reports a failed step as "message: description" on stderr and ends the
// whole process with status 1.
[[noreturn]] void fail(const char *message);
