// The system calls the supervisor handles: one row each, with all that the
// supervisor does about the call. The supervised modes' filters send it at
// least these calls (modes.cpp).
#pragma once

#include <optional>
#include <string>

#include "held.h"
#include "mode.h"
#include "watched.h"

// How the supervisor answers a call itself; by default it goes through.
struct Reply {
  bool answered = false;
  int error = 0;             // the error number it fails with (0: none)
  std::optional<long> word;  // the word that a PEEK request reads
};

struct Handled {
  const char *syscall;
  // What the call tells of the program (nullptr: nothing).
  void (*update)(Watched &, const Call &);
  // Its record line, "" for none, from the state once updated (nullptr: the
  // call is judged as a call beyond the steps, beyond.cpp).
  std::string (*line)(const Watched &, const Call &);
  // Whether the mode holds it back (nullptr: never).
  Delay (*hold)(const Mode &, const Watched &, const Call &);
  // Whether the supervisor answers it (nullptr: never).
  Reply (*reply)(const Mode &, const Watched &, const Call &);
};

// The row of a call (nullptr for none).
const Handled *handled(const std::string &syscall);
