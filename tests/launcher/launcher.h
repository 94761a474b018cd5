// The fault-injection launcher's parts: the modes and their filters
// (modes.cpp), the supervisor that serves the supervised modes
// (supervisor.cpp), the record of the calls it sees (record.cpp), and the
// start of the program (main.cpp).
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Status for the launcher's own failures; the program's statuses are 0, 1,
// 77 and 128 + N.
constexpr int kLauncherFailed = 125;

[[noreturn]] void die(const char *what, int err = errno);
// Dies when a libseccomp call returned a negative error number.
void check(int rc, const char *what);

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

// Which call a supervised mode holds back.
enum class Hold {
  none,
  thread_read,  // the thread's read goes through late
  thread_exit,  // the thread's exit goes through late
  wait,         // the wait never returns; the program is killed instead
};

// How a supervised mode answers ptrace(PTRACE_PEEKUSER) itself: for which
// callers, and with which word or error number; the other reads stay real.
struct Answer {
  bool main = false;
  bool thread = false;
  long word = 0;
  int error = 0;
};

struct Mode {
  const char *name;
  void (*rules)(scmp_filter_ctx);
  bool supervised;
  Answer answer = {};
  Hold hold = Hold::none;
};

const Mode *find_mode(const char *name);
// The mode's filter: its rules for the native ABI and, where there is one,
// for the 32-bit ABI beside it.
scmp_filter_ctx filter(const Mode &mode);
std::string mode_names();

// A notified call, as the record and the supervisor see it.
struct Call {
  const seccomp_notif &req;
  std::string syscall;  // its name in the caller's ABI
  pid_t tid;            // the calling thread
};

// What the supervisor has learnt of the program and its child.
struct Watched {
  pid_t program;
  pid_t traced = -1;         // the process that asked for PTRACE_TRACEME
  pid_t waiter = -1;         // the thread that waited for a child
  bool exec_seen = false;    // a child has asked to exec
  bool started = false;      // the launcher's own exec of the program is seen
  std::set<pid_t> children;  // every process named "child" so far

  // "main", "thread", "child" or the number.
  std::string who(pid_t tid);
  bool in_program(pid_t tid) const;
};

// The system calls that the record has a line for.
const std::vector<const char *> &recorded_syscalls();

// The record line for one call ("" for none; without its newline).
std::string record_line(Watched &watched, const Call &call);

// Reads `size` bytes at `address` in the caller (false when it cannot).
bool remote_read(const seccomp_notif &req, void *local, size_t size,
                 uint64_t address);
bool remote_write(const seccomp_notif &req, const void *local, size_t size,
                  uint64_t address);
// Whether the caller runs the 32-bit ABI beside the native one, or has a
// 32-bit word at all.
bool compat_caller(const seccomp_notif &req);
bool word32_caller(const seccomp_notif &req);

// A field of /proc/<tid>/status ("Tgid", "PPid"), or -1 when tid is gone.
pid_t status_field(pid_t tid, const char *field);
// The fields of a /proc stat file after the command's name, from the state
// on ("" when the file is gone).
std::string stat_fields(const char *path);

// Serves a supervised mode's notifications until the program has exited and
// its child has ended; returns the program's wait status and appends the
// calls seen to *record.
int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record);
