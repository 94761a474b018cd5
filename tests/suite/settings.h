// What the environment and the build tell the suite, read once per run:
// every PTRACE_TEST_* variable, unset or empty for its default, and the
// defaults that the build compiles in.
//
// PTRACE_TEST_PROGRAM names the executable under test, PTRACE_TEST_LAUNCHER
// the launcher and PTRACE_TEST_PROBE the harness probe (default: the ones
// built with this suite, DEFAULT_PROGRAM, DEFAULT_LAUNCHER and
// DEFAULT_PROBE).
// PTRACE_TEST_SANITIZE names the sanitizers the program was built with (as
// for -fsanitize=; default: those of the build of this suite,
// PROGRAM_SANITIZE).
// PTRACE_TEST_GDB_CLEARS_FLAG names the command that runs the program with
// its flag cleared under gdb (default: tests/suite/gdb-clears-flag, as
// GDB_CLEARS_FLAG), and PTRACE_TEST_ROW_SETS the table of sets of rows
// (default: tests/tables/row-sets, as ROW_SETS).
// PTRACE_TEST_REPEAT is how many forced runs the repetition row starts
// (default 1000); PTRACE_TEST_REPEAT_INSIDE=1 is how that row starts the
// suite again under the observer, to make the runs there.
// PTRACE_TEST_REEXECS=1 says that the program is the copy that re-executes
// itself at start-up, and the rows skip where it did not; with
// PTRACE_TEST_CRASHES_FAIL=1 a crash of the harness probe fails its row.
// PTRACE_TEST_STDOUT, PTRACE_TEST_STDERR and PTRACE_TEST_START change the
// program's own streams or start for every row (Environment, in
// behaviour_test.cpp), and PTRACE_TEST_ROWS names the sets of
// tests/tables/row-sets whose rows alone run (default: all); the other rows are
// filtered out, not skipped.
// PTRACE_TEST_LIBC names the C library the program is built with, a line
// of tests/tables/c-libraries (C_LIBRARIES; default: that of the build of
// this suite, PROGRAM_LIBC): the rows, written in glibc's words and
// writes, expect that library's; PTRACE_TEST_C_LIBRARIES names that table
// where it is elsewhere (the launcher reads it too), and PTRACE_TEST_ERRORS
// the table of each library's words for the errors (kernel-ci/errors; default
// ERRORS).
// PTRACE_TEST_PLATFORM names the platform the suite runs on (default:
// linux); the rows that tests/tables/differences (DIFFERENCES) lists for
// it expect that table's outcome of kernel-ci/outcomes (OUTCOMES) there.
#pragma once

#include <string>

struct Settings {
  std::string program;          // PTRACE_TEST_PROGRAM
  std::string launcher;         // PTRACE_TEST_LAUNCHER
  std::string probe;            // PTRACE_TEST_PROBE
  std::string sanitize;         // PTRACE_TEST_SANITIZE, as for -fsanitize=
  std::string gdb_clears_flag;  // PTRACE_TEST_GDB_CLEARS_FLAG
  std::string row_sets;         // PTRACE_TEST_ROW_SETS
  std::string repeat;           // PTRACE_TEST_REPEAT, a count as given
  bool repeat_inside;           // PTRACE_TEST_REPEAT_INSIDE=1
  bool reexecs;                 // PTRACE_TEST_REEXECS=1
  bool crashes_fail;            // PTRACE_TEST_CRASHES_FAIL=1
  std::string out;              // PTRACE_TEST_STDOUT: "", null, closed or full
  std::string err;              // PTRACE_TEST_STDERR: "", closed or full
  std::string start;            // PTRACE_TEST_START: "", path or argv0
  std::string rows;             // PTRACE_TEST_ROWS: "all" or sets, by commas
  std::string argv0;        // PTRACE_TEST_ARGV0: the launcher's runs' argv[0]
  std::string platform;     // PTRACE_TEST_PLATFORM: linux, or gvisor
  std::string libc;         // PTRACE_TEST_LIBC: glibc, or musl
  std::string c_libraries;  // PTRACE_TEST_C_LIBRARIES
  std::string errors;       // PTRACE_TEST_ERRORS
  // Where the environment refuses the trace (a refusing profile): the
  // forced outcome it gives, as kernel-ci/outcomes writes it (its status;
  // stdout "progress" or "-"; stderr with "\n" between lines); empty
  // elsewhere.
  std::string refused_status;  // PTRACE_TEST_REFUSED_STATUS
  std::string refused_out;     // PTRACE_TEST_REFUSED_STDOUT
  std::string refused_err;     // PTRACE_TEST_REFUSED_STDERR
  // The tables of expected outcomes and of differences (the build's where
  // unset), and whether the build's runtime may re-execute the program at
  // start-up (the reexec column of tests/tables/builds; no variable).
  std::string outcomes;     // PTRACE_TEST_OUTCOMES, else OUTCOMES
  std::string differences;  // PTRACE_TEST_DIFFERENCES, else DIFFERENCES
  bool runtime_reexecs;     // RUNTIME_REEXECS
};

// The settings, read from the environment at the first call.
const Settings &settings();
