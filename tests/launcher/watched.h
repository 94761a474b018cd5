// What the supervisor has learnt of the program and its child, and a
// notified call as the supervisor sees it.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "state.h"

struct Call {
  const seccomp_notif &req;
  std::string syscall;    // its name in the caller's ABI
  pid_t tid;              // the calling thread
  bool in_child = false;  // made by the program's child before its exec

  uint64_t arg(unsigned i) const { return req.data.args[i]; }
};

struct Watched {
  pid_t program;
  bool started = false;       // the launcher's own exec of the program is seen
  bool program_gone = false;  // the program has exited and been reaped
  pid_t traced = -1;          // the process that asked for PTRACE_TRACEME
  pid_t waiter = -1;          // the thread that waited for a child
  bool exec_seen = false;     // a child has asked to exec, or has ended
  // The call by which the main thread started its first thread.
  std::optional<uint64_t> first_thread;
  std::set<pid_t> children;  // every process named "child" so far
  std::string exe;           // the program's executable
  State start;               // the state the program was started with
  uint64_t start_mask = 0;   // its blocked signals
  std::set<int> start_fds;   // its descriptors

  // "main", "thread", "child" or the number.
  std::string who(pid_t tid) const;
  bool in_program(pid_t tid) const;
  // Remembers tid as the child when it is one, so that it is still named so
  // once it has left the program (orphaned, or collected).
  void note(pid_t tid);
  // Whether tid is the program's child before its exec (still running the
  // program's executable); its calls are judged as the child's.
  bool child_before_exec(pid_t tid) const;
  // Reads the state the program starts with, at the exec that starts it.
  void note_start();
};
