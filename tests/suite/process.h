// Runs a command as a test runner would, and collects its exit status,
// stdout and stderr: with stdout on a pipe, a file or a terminal, a run
// that hangs killed, and optionally under the observer of file changes
// (observer.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

// A run that has not ended by then is killed and fails its case. Only a
// hung run meets it: under an emulated CPU (QEMU's TCG), with the suites
// running side by side, a sanitizer build's run has taken over 12 s.
inline constexpr std::chrono::seconds kTimeout{60};

struct Outcome {
  int status = -1;  // exit status, or 128 + N for a signal N
  std::string out;
  std::string err;
  bool timed_out = false;
  // The processor time (user and system) of the process and of the
  // children it waited for, as wait4 reports it.
  std::chrono::microseconds cpu{};
};

// Where the program's stdout goes: a pipe, as under a test runner, a
// regular file, a terminal (a pseudo-terminal in raw mode, so that the
// bytes arrive as written), or a connected stream socket (AF_UNIX), as a
// service's stdout is the journal's.
enum class Stdout { pipe, file, terminal, socket };

// The environment that a row's own run of the program gets, where the
// entry that reruns the table sets one (tests/CMakeLists.txt): its stdout on
// /dev/null, closed or on /dev/full, its stderr closed or on /dev/full, or
// its start by a bare name found on PATH or with another argv[0]. Each
// stream stays on the row's pipe otherwise, and the harness's own runs (the
// probes) keep their pipes and paths.
struct Streams {
  std::string out;  // PTRACE_TEST_STDOUT: "", null, closed or full
  std::string err;  // PTRACE_TEST_STDERR: "", closed or full
  // For a start through PATH: the directory put first on it.
  std::string path_dir;
  // For a start as a user's shell makes it: the suite's own variables,
  // taken out of the environment, which the run gets as it is (no
  // top_pad.h). Empty: the environment every other run gets.
  std::vector<std::string> unset;
};

// Has SIGTERM, SIGINT and SIGHUP end every run under way, with all that
// it started (its process group), before they end the suite: a runner's
// timeout or a person stopping the suite leaves nothing running, also
// where no pid namespace holds a run.
void end_runs_on_signals();

// The scratch directory of the row under way, which those signals remove
// too (unmounting a proc that a root made in it mounted first); "" once the
// row has removed it itself.
void remove_on_signals(const std::string &dir);

// Runs argv (argv[0] is a path, or a command found on PATH) with stdout as
// `to` says and stderr on a pipe of its own, then, for a row's run of the
// program, as `streams` says; with a descriptor `changes`, under the
// observer (observer.h), which writes its report there.
Outcome run(const std::vector<std::string> &argv, Stdout to = Stdout::pipe,
            const Streams &streams = {}, int changes = -1);

// A process of an observed run that ended: its pid and its parent's at its
// end (as the run's pid namespace numbers them), whether it only forked
// (never executed a file), how it ended ("exits N", "killed N") and its
// command name (15 bytes at most).
struct Ended {
  int pid = 0;
  int ppid = 0;
  bool forked_only = false;
  std::string end;
  std::string comm;
};

// A run under the observer of file changes (observer.h), and its report:
// each change the command's processes made, each file system that reports
// writes alone, how each of its processes ended and how many still ran when
// the observer stopped waiting, or why the observer could not be made.
struct Observed {
  Outcome outcome;
  std::string changed;  // a line a change
  std::vector<std::string> unseen;
  std::vector<Ended> ended;  // in the order they ended
  int running = 0;
  std::string cannot;
};

Observed run_observed(const std::vector<std::string> &argv,
                      Stdout to = Stdout::pipe, const Streams &streams = {});

// How the program's children ended in an observed run, a line each in the
// order they ended, as the launcher's record words it ("child exits 0",
// "child killed 9"): the processes whose parent was the program (started
// from `exe`) when they ended, and any /bin/true, the program's exec, that
// outlived it.
std::string children_ends(const Observed &observed, const std::string &exe);
