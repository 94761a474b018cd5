// What this machine lets the suite do, each measured once per suite run:
// whether the harness and the observer work, what a policy here refuses,
// whether the launcher can run its modes, whether this user is root, and
// what the program's ABI lacks. Each answer is a reason for a row to fail
// or skip, or empty where nothing is lacking.
#pragma once

#include <string>

// What a row needs of this machine, each a reason to skip the row where it
// is lacking. A real condition states what making it needs, and its rows
// need that too. (A recorded row also needs the launcher's reads of the
// program's memory: even an empty record is judged by reading each call's
// arguments.)
enum Need : unsigned {
  kNothing = 0,
  // The program's child may ask to be traced (PTRACE_TRACEME): the rows
  // whose program gets as far as the fork, but those that expect the
  // request refused.
  kTrace = 1 << 0,
  // The child's request reaches the tracer that refuses it (the launcher,
  // strace), not a seccomp filter around the run that answers first: the
  // rows that expect the request refused.
  kTraceSeen = 1 << 1,
  // The kernel lets the thread read its tracee (PTRACE_PEEKUSER): the rows
  // whose thread's real read must succeed.
  kThreadRead = 1 << 2,
  // A real condition's: root, to run the program as a uid of its own.
  kAnotherUid = 1 << 3,
  // A real condition's: root where the build has a sanitizer, whose runtime
  // reads /proc, and only root can mount one in a root made for the program.
  kRootForSanitizer = 1 << 4,
};
using Needs = unsigned;  // Need bits

// Whether the suite runs as root (its effective uid).
bool is_root();

// Why the harness is broken, or empty: its probe, started plainly with no
// condition, writes "probe" and exits with 3 (harness_probe.cpp). Where it
// cannot even do that, every row that starts it would skip for a cause
// that is not the machine's, so those rows fail instead.
const std::string &harness_broken();

// Why the observer cannot watch a run here, or empty: tried once per suite
// run on the harness probe, which changes no file.
const std::string &observer_refused();

// What a policy here refuses that a row needs, with its causes: the trace
// (trace-refused), or the launcher's reads that a recorded row needs
// (reads-refused). Both empty where nothing is refused.
struct Refusal {
  std::string causes;
  std::string why;
};
Refusal refused_for(Needs needs, bool recorded);

// Why this user cannot make a condition that needs root, or empty.
std::string without_root(Needs needs);

// Why the launcher cannot run a program in `mode` here, or empty. Tried
// once per mode and suite run on the harness probe, which writes "probe"
// and exits with 3 in every mode: a launcher that cannot install its filter
// or supervise the program (seccomp refused, an emulator that has no
// seccomp) exits with 125 and says why, which is no verdict on the program.
const std::string &launcher_refused(const std::string &mode);

// Where the program under test is the copy that re-executes itself at
// start-up (PTRACE_TEST_REEXECS=1), whether it did: the suite traces one
// start of it (the skip) and counts its execs, once per suite run. Empty
// where it re-executed; otherwise why not, as far as can be told.
std::string reexec_missing(const std::string &program);

// Linux has no PTRACE_PEEKUSER for some ABIs (tests/tables/architectures marks
// them; the build passes their ELF machines as NO_PEEKUSER): there the
// thread's read of a live tracee fails with EIO, and the program cannot
// check what it exists for. Whether the ABI of `program` has it.
bool has_peekuser(const std::string &program);
