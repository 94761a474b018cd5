// What every part of the launcher shares: how it fails, what differs
// between the architectures it is built for, and how the record writes
// numbers and lines.
//
// The parts, each a header and its .cpp, from the bottom up; a part includes
// and calls only parts below it:
//   common      this file
//   remote      a notified caller's memory
//   proc        what /proc says of a process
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

// What differs between the architectures the launcher is built for. The
// filters always hold the launcher's own ABI; `compat` is the 32-bit ABI
// beside it (SCMP_ARCH_*, 0 for none), whose callers have a 32-bit word.
struct Arch {
  uint32_t compat;
  unsigned clone_flags;  // which argument of clone holds its flags
};
constexpr Arch kArch =
#if defined(__x86_64__)
    {SCMP_ARCH_X86, 0};
#elif defined(__i386__)
    {0, 0};
#elif defined(__aarch64__)
    {SCMP_ARCH_ARM, 0};
#elif defined(__arm__)
    {0, 0};
#elif defined(__riscv) && __riscv_xlen == 64
    {0, 0};
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    {0, 0};
#elif defined(__powerpc64__)
    {SCMP_ARCH_PPC, 0};
#elif defined(__s390x__)
    {SCMP_ARCH_S390, 1};  // clone(stack, flags, ...) in both ABIs
#else
#error "unknown architecture: add its ABIs and clone's flag argument to kArch"
#endif

// A number in hex, as the record writes flags and addresses ("0x3d0f00").
std::string hex(uint64_t value);

// Appends a record line and its newline; an empty line is none.
void add_line(std::string *record, const std::string &line);
