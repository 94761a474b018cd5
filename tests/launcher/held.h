// Calls held back in the kernel, and when each goes through.
#pragma once

#include <seccomp.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "watched.h"

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// When a held call goes through.
enum class Until {
  now,            // it is not held
  time,           // after `after`
  exec_seen,      // once a child has asked to exec or ended, or after `after`
  program_gone,   // once the program has exited
  child_settled,  // once no child is on its way to its exec, or after `after`
  never,          // after `after` the program is killed instead
  thread_reads,   // once a thread has asked to read the child, or after
                  // `after`
};

// Whether a call is held, and whether its line waits for it: a wait's line
// is written as the wait goes through, after the exec it waited for.
struct Delay {
  Until until = Until::now;
  milliseconds after{0};
  bool line_waits = false;
};

struct Held {
  uint64_t id;
  Until until;
  Clock::time_point at;  // made + `after`
  std::string line;      // its record line, written as it goes through
  int error = 0;         // the error it then fails with (0: it is made)
};

// Lets through the held calls that are due, and writes their lines; returns
// the ms until the next one is (-1 for none). resp is a response buffer.
int release(std::vector<Held> *held, const Watched &watched, int fd,
            seccomp_notif_resp *resp, std::string *record);
