// The real conditions that rows run the program under with no launcher (a
// tracer, a root, a limit): how each can be made here, and the probe that
// tells, before the program runs, whether the condition takes effect.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "checks.h"

// A fresh directory for one real row that every user can read, removed at
// the row's end.
struct Scratch {
  std::filesystem::path dir;
  Scratch();
  ~Scratch();
  // Puts file at `to`, readable and executable by every user: a hard link
  // where the file already is, else a copy written by plain stores into a
  // shared mapping. QEMU 7.2's s390x emulation can go on running the code
  // of an earlier executable when the kernel refills its page cache by a
  // bulk copy (write, sendfile, copy_file_range), which is how a copy is
  // usually made; every static build loads at the same address.
  std::string copy(const std::filesystem::path &file,
                   const std::filesystem::path &to);
  // A copy of file at `to` of the given mode, never a link.
  std::string copy(const std::filesystem::path &file,
                   const std::filesystem::path &to,
                   std::filesystem::perms mode);
};

// The executables a real condition starts: the program under test, and the
// harness probe, a static program that only writes "probe" and exits with 3.
struct Executables {
  std::string program;
  std::string probe;
};

// One way to make a real condition: the command that runs an executable
// under it, where that command sees the program and the probe, how the
// lines that the command itself writes to stderr begin (they are not the
// program's, and the row leaves them out), and how the
// names of the files that the command itself changes begin
// (their changes are not the program's).
struct Way {
  std::vector<std::string> command;
  Executables in;
  std::string own_lines = {};
  std::vector<std::string> own_files = {};
};

// stderr without the lines that begin with `prefix` (none when empty).
std::string without_lines(const std::string &text, const std::string &prefix);
// The observer's lines of `changed` but those of gcov's count files (.gcda)
// and of the directories it made for them: what a build with line coverage
// writes at exit.
std::string without_coverage_counts(const std::string &changed);

// How a real condition can be made here, in the order to try: no way at all,
// with the reason in *skip, where this machine cannot make it.
using Ways = std::vector<Way> (*)(Scratch &, const Executables &,
                                  std::string *skip);

// strace -f already traces the child when it asks to be traced. A strace
// that cannot decode a 32-bit program's structures (no "mpers" support, as
// on arm64) says so on stderr whatever -q asks.
std::vector<Way> under_strace(Scratch &, const Executables &in, std::string *);

// A root that holds the program, what it needs to start (the loader and the
// libraries that ldd lists), the probe and an empty /proc, and, with
// `true_mode` non-zero, a /bin/true of that mode, else none.
// Root mounts a proc there, which a sanitizer runtime reads as it starts: in
// a mount namespace of its own, or, inside a chroot, where / is no mount
// point and its propagation cannot be changed, in one that keeps it (the
// row's end unmounts what came back here).
std::vector<Way> ways_in_root(Scratch &scratch, const Executables &in,
                              unsigned true_mode);
template <unsigned true_mode>
std::vector<Way> in_root(Scratch &scratch, const Executables &in,
                         std::string *) {
  return ways_in_root(scratch, in, true_mode);
}

// The program at RLIMIT_NPROC `limit`, as a uid of its own (root only).
std::vector<Way> ways_at_nproc(Scratch &scratch, const Executables &in,
                               int limit);
template <int limit>
std::vector<Way> at_nproc(Scratch &scratch, const Executables &in,
                          std::string *) {
  return ways_at_nproc(scratch, in, limit);
}

// glibc gives a thread a stack of RLIMIT_STACK bytes and a guard page, so
// with the address space limited to the same 8 MiB the stack never fits.
std::vector<Way> in_8_MiB(Scratch &, const Executables &in, std::string *);

// proot answers every ptrace request itself, in user space. It writes
// files of its own into /tmp (its loader, the tracee's auxiliary vector),
// whatever PROOT_TMP_DIR says, and removes them again.
std::vector<Way> under_proot(Scratch &, const Executables &in, std::string *);

// gdb stops the unmodified executable at main, sets skip_by_default to 0
// and lets it run on with the row's arguments (tests/suite/gdb-clears-flag, or
// PTRACE_TEST_GDB_CLEARS_FLAG): the program writes to the row's pipes, and
// the status is the program's. The flag is a program-wide variable: an
// executable with a symbol table that lacks it fails the row; only a stripped
// one skips it.
std::vector<Way> with_flag_cleared(Scratch &, const Executables &in,
                                   std::string *skip);

// The way's command with the executable `exe` after it.
std::vector<std::string> command_line(const Way &way, const std::string &exe);

// What the harness probe writes with the measurement `bite` under a
// condition that takes effect: see harness_probe.cpp.
struct Bite {
  const char *measure;  // the probe's argument, or null for none
  const char *lines;    // what it then writes after "probe"
};

// The first way whose command starts the probe and reports just what the
// probe does, with the condition in effect; otherwise nothing, with what
// each way gave in *skip. Where PTRACE_TEST_CRASHES_FAIL is 1 (the guests,
// where nothing but a kernel and the condition's own tools stand around the
// probe), a crash under the command fails the row instead: elsewhere an
// emulator or a tool may be what crashed.
std::optional<Way> working_way(const std::vector<Way> &ways, const Bite &bite,
                               std::string *skip);

// A real condition, a constant each for the rows to name
// (behaviour_test.cpp): the program runs with no launcher, and the system
// itself gives the answer. A sanitizer runtime (as named for -fsanitize=)
// that meets a condition before the program does leaves its build out.
struct Real {
  const char *name;
  Ways ways;
  // What the probe measures under the condition where it takes effect.
  Bite bite;
  Needs needs;  // what making it needs here, on top of the row's needs
  // Whether its own tool traces the program (strace, proot, gdb): a policy
  // that refuses ptrace refuses the tool, and the program's run is not
  // the refusal's.
  bool tracer;
  const char *left_out;
  const char *why;
  // What a 32-bit ARM program writes on stderr instead, where that differs,
  // and how its child ends there.
  const char *arm32_err = nullptr;
  const char *arm32_child = nullptr;
};

// Whether the build uses a sanitizer that the condition leaves out.
bool leaves_out(const Real &real);
