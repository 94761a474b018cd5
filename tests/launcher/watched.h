// What the supervisor has learnt of the program and its child, and a
// notified call as the supervisor sees it.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "state.h"

struct Call {
  const seccomp_notif &req;
  std::string syscall;      // its name in the caller's ABI
  pid_t tid;                // the calling thread
  bool in_child = false;    // made by the program's child before its exec
  bool by_runtime = false;  // made from a sanitizer runtime's own code
  // Made from the C library's code; in a static program, whose executable
  // holds the C library, every call counts as the library's (not told).
  bool by_library = false;

  uint64_t arg(unsigned i) const { return req.data.args[i]; }
};

// What the C library is busy with in one thread, as its calls show it: each
// piece of work allows its own calls (the phases of beyond.cpp).
enum class Doing {
  nothing,
  starting,         // a new thread, or the child after its fork: their set-up
  creating_thread,  // main, in pthread_create: from the stack's mmap on
  restoring_mask,   // main: the thread started, its mask comes back next
  buffering,        // the first write to stdout: its fstat, its buffer
  reporting,        // perror: from its copy of stderr to the copy's close
  exiting,          // a thread whose function has returned
  forking,          // a thread in fork, between its masks (musl)
  runtime_thread,   // main: a sanitizer runtime starts its own thread
};

// The C library's progress through the program's run.
struct Library {
  bool is_static = false;          // the executable needs no library
  bool stack_limit_read = false;   // start-up has read RLIMIT_STACK
  bool started_up = false;         // main's start-up is over
  bool constructors = false;       // the libraries' initialisers run
  uint64_t constructors_heap = 0;  // the heap's end as they first grow it
  bool sanitized = false;          // the program needs a sanitizer runtime
  bool coverage = false;           // it counts its lines for gcov
  // The mask that pthread_create restores around the runtime's own thread:
  // the one the runtime set.
  std::optional<uint64_t> runtime_thread_mask;
  bool stdout_buffered = false;  // stdout's first write has begun
  uint64_t stdout_probe = 0;     // the notification of its stat
  // The heap's end as each thread began its buffer or its error report.
  std::map<pid_t, uint64_t> heap_before;
  std::map<pid_t, Doing> doing;       // by thread
  std::map<pid_t, std::string> last;  // each thread's last call
  // The signals each ending thread had blocked before the library blocks
  // them all.
  std::map<pid_t, std::string> left_mask;
  uint64_t stack_length = 0;  // of the last thread stack mapped
  // Where fork changes the mask (musl): the forking thread's mask before
  // fork blocked anything, and after its first block.
  std::map<pid_t, uint64_t> fork_before;
  std::optional<uint64_t> fork_mask;
};

struct Watched {
  pid_t program;
  bool started = false;       // the launcher's own exec of the program is seen
  bool program_gone = false;  // the program has exited and been reaped
  pid_t traced = -1;          // the process that asked for PTRACE_TRACEME
  pid_t waiter = -1;          // the thread that waited for a child
  bool exec_seen = false;     // a child has asked to exec, or has ended
  bool thread_reading = false;   // a thread has asked to read the child
  bool thread_reported = false;  // a thread but main has written to stderr
  // The call by which the main thread started its first thread.
  std::optional<uint64_t> first_thread;
  std::set<pid_t> children;  // every process named "child" so far
  std::string exe;           // the program's executable
  State start;               // the state the program was started with
  uint64_t start_mask = 0;   // its blocked signals
  std::set<int> start_fds;   // its descriptors
  std::map<int, std::string> start_files;  // and the file of each
  Library library;                         // what the C library has done so far

  // "main", "thread", "child" or the number.
  std::string who(pid_t tid) const;
  bool in_program(pid_t tid) const;
  // Remembers tid as the child when it is one, so that it is still named so
  // once it has left the program (orphaned, or collected).
  void note(pid_t tid);
  // Whether tid is the program's child before its exec (still running the
  // program's executable); its calls are judged as the child's.
  bool child_before_exec(pid_t tid) const;
  // The stream that descriptor fd of thread tid writes to: "1" or "2" where
  // it is on the file the program started with as that descriptor (or the
  // descriptor is closed as it was then), or a copy of it (perror's);
  // otherwise "FD=FILE".
  std::string stream(pid_t tid, int fd) const;
  // Whether a child of the program is still on its way to its exec: neither
  // past the exec nor ended.
  bool child_starting() const;
  // Reads the state the program starts with, at the exec that starts it.
  void note_start();
};
