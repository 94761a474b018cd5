// What a mode changes: the rules its filter adds, and what a supervised
// mode's supervisor answers or holds back. The modes themselves are the
// table of modes.cpp.
#pragma once

#include <seccomp.h>

// Which call a supervised mode holds back.
enum class Hold {
  none,
  thread_read,  // the thread's read goes through late
  thread_exit,  // the thread's exit goes through late
  wait,         // the wait never returns; the program is killed instead
  join,         // main's join waits until the thread asks to read; the
                // thread's read never goes through
};

// How a supervised mode answers ptrace(PTRACE_PEEKUSER) itself: for which
// callers, and with which word or error number; the other reads stay real.
struct Answer {
  bool main = false;
  bool thread = false;
  long word = 0;
  int error = 0;
};

struct Mode {
  const char *name;
  void (*rules)(scmp_filter_ctx);
  bool supervised;
  Answer answer = {};
  Hold hold = Hold::none;
  int traceme_error = 0;  // the error the child's PTRACE_TRACEME fails with
  int exec_error = 0;     // the error the child's execve fails with
  int pause_error = 0;    // the error the main thread's poll fails with
  int join_error = 0;     // the error main's wait for the thread's end fails
                          // with
};
