// The supervisor of the supervised modes.
#pragma once

#include <sys/types.h>

#include <string>

#include "mode.h"

// Serves a supervised mode's notifications until the program has exited and
// its child has ended; returns the program's wait status and appends the
// calls seen to *record. Where allow_reexec, the program's re-exec of
// itself at start-up (a sanitizer runtime's) is part of its start-up, and
// the record starts over, with the line "reexec main"; otherwise it is a
// call like any other.
int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record, bool allow_reexec);
