// What every part of the launcher shares: how it fails, what differs
// between the architectures it is built for, and how the record writes
// numbers and lines.
//
// The parts, each a header and its .cpp, from the bottom up; a part includes
// and calls only parts below it:
//   common      this file
//   remote      a notified caller's memory
//   proc        what /proc says of a process
//   c_library   the C library the program is built with (its table line)
//   libraries   the libraries a program needs, and the files the loader opens
//   state       the state a process would start a program with
//   watched     what the supervisor knows of the program; a notified call
//   mode        what a mode changes (mode.h alone)
//   held        calls held back, and when each goes through
//   calls       the table of the calls the supervisor handles
//   beyond      the lines of calls beyond the steps
//   supervisor  serves a supervised mode's notifications
//   modes       the modes, by name, and their filters
//   main        starts the program
// mode_names.h, the modes' names, stands apart: the suite includes it too.
#pragma once

#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <string>

// Status for the launcher's own failures; the program's statuses are 0, 1,
// 77 and 128 + N.
constexpr int kLauncherFailed = 125;

// The launcher's own failure: a message on stderr and kLauncherFailed.
[[noreturn]] void die(const char *what, int err = errno);
// Dies when a libseccomp call returned a negative error number.
void check(int rc, const char *what);
// The same for the calls that build and load a filter, naming the seccomp
// API level that libseccomp finds where it is too low.
void cannot_filter(const char *what, int rc);

// The order of clone's arguments, as each architecture's kernel declares
// the call (kernel/fork.c): CLONE_BACKWARDS on arm, arm64, mips, powerpc,
// riscv and 32-bit x86, CLONE_BACKWARDS2 on s390, neither on x86-64. Only
// BACKWARDS2 moves the flags, from the first argument to the second.
enum class CloneOrder { plain, backwards, backwards2 };

// What differs between the architectures the launcher is built for. The
// filters always hold the launcher's own ABI; `compat` lists the other ABIs
// that the kernel runs beside it (SCMP_ARCH_*, 0 after the last), whose
// callers have a 32-bit word. The order is that of the launcher's own ABI;
// the others keep clone's flags in the same argument (32-bit x86 beside
// x86-64 is BACKWARDS, its flags first too).
struct Arch {
  static constexpr unsigned kMaxCompat = 2;
  uint32_t compat[kMaxCompat];
  unsigned clone_flags;  // which argument of clone holds its flags

  constexpr Arch(uint32_t first, uint32_t second, CloneOrder order)
      : compat{first, second},
        clone_flags(order == CloneOrder::backwards2 ? 1 : 0) {}
};
constexpr Arch kArch =
#if defined(__x86_64__)
    {SCMP_ARCH_X86, 0, CloneOrder::plain};
#elif defined(__i386__)
    {0, 0, CloneOrder::backwards};
#elif defined(__aarch64__)
    {SCMP_ARCH_ARM, 0, CloneOrder::backwards};
#elif defined(__arm__)
    {0, 0, CloneOrder::backwards};
#elif defined(__riscv) && __riscv_xlen == 64
    {0, 0, CloneOrder::backwards};
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    {0, 0, CloneOrder::backwards};
#elif defined(__powerpc64__)
    {SCMP_ARCH_PPC, 0, CloneOrder::backwards};
#elif defined(__s390x__)
    {SCMP_ARCH_S390, 0, CloneOrder::backwards2};
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && defined(__MIPSEL__)
    // n64, beside o32 and n32.
    {SCMP_ARCH_MIPSEL, SCMP_ARCH_MIPSEL64N32, CloneOrder::backwards};
#else
#error "unknown architecture: add its ABIs and clone's argument order to kArch"
#endif

// A number in hex, as the record writes flags and addresses ("0x3d0f00").
std::string hex(uint64_t value);

// Appends a record line and its newline; an empty line is none.
void add_line(std::string *record, const std::string &line);
