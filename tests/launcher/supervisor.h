// The supervisor of the supervised modes.
#pragma once

#include <sys/types.h>

#include <string>

#include "mode.h"

// Serves a supervised mode's notifications until the program has exited and
// its child has ended; returns the program's wait status and appends the
// calls seen to *record.
int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record);
