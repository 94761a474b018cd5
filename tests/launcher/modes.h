// The launcher's modes, by name, and the filter that each runs the program
// under.
#pragma once

#include <seccomp.h>

#include <string>

#include "mode.h"

const Mode *find_mode(const char *name);
// Whether the mode changes anything: "plain" runs the program with no filter
// at all, and so also where seccomp cannot be had (an emulator).
bool needs_filter(const Mode &mode);
// The mode's filter: its rules for the native ABI and, where there is one,
// for the 32-bit ABI beside it.
scmp_filter_ctx filter(const Mode &mode);
// " plain no-thread ...", for the usage message.
std::string mode_names();
