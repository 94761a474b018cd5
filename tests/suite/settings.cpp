/*
 * Gathers the suite's settings into one constant object, built inside settings() on its first call
 * and shared by every later caller. Each text field goes through setting(), each =1 switch through
 * set_to_1(), and runtime_reexecs alone comes from the build, with no variable to override it.
 */
#include "settings.h"

#include <cstdlib>

// Whether the build's runtime may re-execute the program; 0 where not given.
#ifndef RUNTIME_REEXECS
#define RUNTIME_REEXECS 0
#endif

namespace {

// Returns a copy, so the result does not depend on the environment's storage afterwards. The
// fallback must not be null, since a string may be made from it.
std::string setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Needs exactly "1": "true" or "01" leaves a switch off, as an unset variable does.
bool set_to_1(const char *name) { return setting(name, "") == "1"; }

}  // namespace

const Settings &settings() {
  // Initialized once, so a later setenv has no effect on it. C++ wants the designators in the
  // order in which Settings declares its fields.
  static const Settings read = {
      .program = setting("PTRACE_TEST_PROGRAM", DEFAULT_PROGRAM),
      .launcher = setting("PTRACE_TEST_LAUNCHER", DEFAULT_LAUNCHER),
      .probe = setting("PTRACE_TEST_PROBE", DEFAULT_PROBE),
      .sanitize = setting("PTRACE_TEST_SANITIZE", PROGRAM_SANITIZE),
      .gdb_clears_flag =
          setting("PTRACE_TEST_GDB_CLEARS_FLAG", GDB_CLEARS_FLAG),
      .row_sets = setting("PTRACE_TEST_ROW_SETS", ROW_SETS),
      .repeat = setting("PTRACE_TEST_REPEAT", "1000"),
      .repeat_inside = set_to_1("PTRACE_TEST_REPEAT_INSIDE"),
      .reexecs = set_to_1("PTRACE_TEST_REEXECS"),
      .crashes_fail = set_to_1("PTRACE_TEST_CRASHES_FAIL"),
      .out = setting("PTRACE_TEST_STDOUT", ""),
      .err = setting("PTRACE_TEST_STDERR", ""),
      .start = setting("PTRACE_TEST_START", ""),
      .rows = setting("PTRACE_TEST_ROWS", "all"),
      .argv0 = setting("PTRACE_TEST_ARGV0", ""),
      .platform = setting("PTRACE_TEST_PLATFORM", "linux"),
      .libc = setting("PTRACE_TEST_LIBC", PROGRAM_LIBC),
      .c_libraries = setting("PTRACE_TEST_C_LIBRARIES", C_LIBRARIES),
      .errors = setting("PTRACE_TEST_ERRORS", ERRORS),
      .refused_status = setting("PTRACE_TEST_REFUSED_STATUS", ""),
      .refused_out = setting("PTRACE_TEST_REFUSED_STDOUT", ""),
      .refused_err = setting("PTRACE_TEST_REFUSED_STDERR", ""),
      .outcomes = setting("PTRACE_TEST_OUTCOMES", OUTCOMES),
      .differences = setting("PTRACE_TEST_DIFFERENCES", DIFFERENCES),
      .runtime_reexecs = RUNTIME_REEXECS != 0,
  };
  return read;
}
