// Calls beyond the program's steps: a line for each call of the program's
// threads, or of its child before its exec, that is neither a step nor one
// the C library makes on its own.
#pragma once

#include <string>

#include "libraries.h"
#include "watched.h"

// The line for such a call ("" for none). The loader's files that a call
// opens or reads add their own libraries to `libraries`.
std::string beyond_line(const Watched &w, Libraries &libraries, const Call &c);
// The call as a line names it: "NAME WHO ARGUMENTS".
std::string call_text(const Watched &w, Libraries &libraries, const Call &c);
// Follows what the C library is doing in the calling thread (Library in
// watched.h), from every call, the steps' too: before the call is judged,
// and after.
void note_library(Watched &w, Libraries &libraries, const Call &c, bool before);
// Follows a sanitizer runtime's own calls (made from its code): around
// them, the C library's calls are the runtime's work.
void note_runtime(Watched &w, const Call &c);
