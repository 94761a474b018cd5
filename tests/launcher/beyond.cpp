// Calls beyond the program's steps: every system call that the program's
// threads and its child make, other than the steps' own (calls.cpp)
// and those that the C library makes on its own, gets a line. What the
// library may do is one table, kAllowed; each row says which calls, made by
// whom and with which arguments, and why the library makes them.

#include "beyond.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <csignal>
#include <cstdio>

#include "common.h"
#include "proc.h"
#include "remote.h"

namespace {

// What a rule looks at.
struct Look {
  const Watched &w;
  Libraries &libraries;
  const Call &c;
  uint64_t arg(unsigned i) const { return c.arg(i); }
  int fd(unsigned i) const { return static_cast<int>(arg(i)); }
  std::string fd_file(int fd) const {
    return proc_link("/proc/" + std::to_string(c.tid) + "/fd/" +
                     std::to_string(fd));
  }
  std::string path(unsigned i) const { return remote_string(c.req, arg(i)); }
};

// The files the dynamic loader opens at start-up: its cache, its preload
// list, and the libraries that the executable needs, and those need.
bool loader_file(Look &l, const std::string &path) {
  return l.libraries.loader_opens(path);
}

// A descriptor the loader opened: on a loader file, as its name or as the
// file a link of that name leads to.
bool loader_fd(Look &l, int fd) {
  const std::string file = l.fd_file(fd);
  return !file.empty() &&
         (l.libraries.loaded.count(file) || loader_file(l, file));
}

// A copy of standard error, through which perror writes: another
// descriptor on the same file, and not one the program was started with
// (perror's dup takes descriptor 0 or 1 where stdin or stdout was closed).
bool copy_of_stderr(Look &l, int fd) {
  if (fd == 2 || (fd <= 1 && l.w.start_fds.count(fd))) return false;
  const std::string file = l.fd_file(fd);
  return !file.empty() && file == l.fd_file(2);
}

// Standard output and error, or a copy of standard error.
bool output(Look &l, int fd) {
  return fd == 1 || fd == 2 || copy_of_stderr(l, fd);
}

bool output_or_loader_fd(Look &l, int fd) {
  return output(l, fd) || loader_fd(l, fd);
}

bool any(Look &) { return true; }
bool opens_loader_file(Look &l) { return loader_file(l, l.path(0)); }
bool opens_loader_file_at(Look &l) { return loader_file(l, l.path(1)); }
bool on_output_or_loader_fd(Look &l) { return output_or_loader_fd(l, l.fd(0)); }
bool writes_output(Look &l) { return output(l, l.fd(0)); }
bool copies_stderr(Look &l) { return l.fd(0) == 2; }
bool reads_flags_of_output(Look &l) {
  return l.arg(1) == F_GETFL && output(l, l.fd(0));
}
bool closes_a_copy(Look &l) {
  return copy_of_stderr(l, l.fd(0)) || loader_fd(l, l.fd(0));
}
bool asks_if_terminal(Look &l) {
  return l.arg(1) == TCGETS && output(l, l.fd(0));
}
// fstatat and statx on a descriptor (an empty path), or of a loader file.
bool stats_output_or_loader(Look &l) {
  const std::string path = l.path(1);
  if (path.empty()) return output_or_loader_fd(l, l.fd(0));
  return loader_file(l, path);
}
// The running executable, which static start-up reads.
bool reads_own_exe(Look &l) { return l.path(0) == "/proc/self/exe"; }
bool reads_own_exe_at(Look &l) { return l.path(1) == "/proc/self/exe"; }
// Start-up reads RLIMIT_STACK (prlimit with no new limit).
bool reads_limit(Look &l) { return l.arg(2) == 0; }
// A query of the execution domain changes nothing.
bool queries_personality(Look &l) {
  return static_cast<uint32_t>(l.arg(0)) == 0xffffffff;
}

// glibc's own signals: SIGCANCEL and SIGSETXID, the first two real-time
// signals.
constexpr uint64_t kLibrarySignals = uint64_t{3} << 31;
bool library_signal(Look &l) { return l.arg(0) == 32 || l.arg(0) == 33; }

uint64_t remote_sigset(const seccomp_notif &req, uint64_t address) {
  if (word32_caller(req)) {
    uint32_t words[2] = {};
    remote_read(req, words, sizeof words, address);
    return words[0] | uint64_t{words[1]} << 32;
  }
  uint64_t set = 0;
  remote_read(req, &set, sizeof set, address);
  return set;
}

// glibc blocks every signal around a clone and then restores the mask the
// program started with, and unblocks its own signals.
bool library_mask(Look &l) {
  if (l.arg(1) == 0) return true;  // only reads the mask
  const uint64_t set = remote_sigset(l.c.req, l.arg(1));
  constexpr uint64_t kUnblockable = 1u << (SIGKILL - 1) | 1u << (SIGSTOP - 1);
  switch (l.arg(0)) {
    case SIG_BLOCK:
      return (set | kUnblockable | kLibrarySignals) == ~uint64_t{0};
    case SIG_UNBLOCK:
      return (set & ~kLibrarySignals) == 0;
    case SIG_SETMASK:
      return set == l.w.start_mask;
    default:
      return false;
  }
}

// Waits on a futex with no deadline: the join, and stdio's locks.
bool waits_without_deadline(Look &l) {
  const uint64_t op = l.arg(1) & FUTEX_CMD_MASK;
  const bool waits = op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET ||
                     op == FUTEX_LOCK_PI || op == FUTEX_WAIT_REQUEUE_PI;
  return !waits || l.arg(3) == 0;
}

enum class By { program, child };

struct Allowed {
  const char *syscall;
  By by;
  bool (*when)(Look &);
  const char *why;
};

// What the C library does on its own: at start-up (the dynamic loader's
// mappings and files, thread-local storage, the stack limit), for a thread
// (its stack, its signal mask, the join), for stdio and perror (the
// buffer, whether the stream is a terminal, a copy of stderr) and in a
// forked child. Names an ABI lacks are another ABI's.
// clang-format off
const Allowed kAllowed[] = {
  {"brk",             By::program, any,                    "malloc and static start-up"},
  {"mmap",            By::program, any,                    "the loader's mappings, thread stacks, malloc's arenas"},
  {"mmap2",           By::program, any,                    "the same, for 32-bit callers"},
  {"munmap",          By::program, any,                    "the same"},
  {"mprotect",        By::program, any,                    "relocation, stack guards, arenas"},
  {"madvise",         By::program, any,                    "a thread's stack freed at its exit"},
  {"arch_prctl",      By::program, any,                    "thread-local storage"},
  {"set_thread_area", By::program, any,                    "thread-local storage on i386"},
  {"set_tls",         By::program, any,                    "thread-local storage on 32-bit ARM"},
  {"set_tid_address", By::program, any,                    "start-up"},
  {"set_robust_list", By::program, any,                    "start-up and thread start"},
  {"set_robust_list", By::child,   any,                    "fork in the child"},
  {"rseq",            By::program, any,                    "start-up and thread start"},
  {"rseq",            By::child,   any,                    "fork in the child"},
  {"getrandom",       By::program, any,                    "malloc's first use"},
  {"prlimit64",       By::program, reads_limit,            "start-up reads RLIMIT_STACK"},
  {"ugetrlimit",      By::program, any,                    "the same, for 32-bit callers (they only read)"},
  {"getrlimit",       By::program, any,                    "the same (it only reads)"},
  {"access",          By::program, opens_loader_file,      "the loader's preload list"},
  {"faccessat",       By::program, opens_loader_file_at,   "the same, where there is no access (aarch64)"},
  {"faccessat2",      By::program, opens_loader_file_at,   "the same"},
  {"open",            By::program, opens_loader_file,      "the loader's cache and the libraries needed"},
  {"openat",          By::program, opens_loader_file_at,   "the same"},
  {"read",            By::program, on_output_or_loader_fd, "the loader reads the libraries"},
  {"pread64",         By::program, on_output_or_loader_fd, "the same"},
  {"fstat",           By::program, on_output_or_loader_fd, "the loader; stdio sizes its buffer"},
  {"fstat64",         By::program, on_output_or_loader_fd, "the same"},
  {"newfstatat",      By::program, stats_output_or_loader, "the same"},
  {"fstatat64",       By::program, stats_output_or_loader, "the same"},
  {"statx",           By::program, stats_output_or_loader, "the same"},
  {"close",           By::program, closes_a_copy,          "the loader's files; perror's copy of stderr"},
  {"close",           By::child,   closes_a_copy,          "perror's copy of stderr"},
  {"readlink",        By::program, reads_own_exe,          "static start-up finds its executable"},
  {"readlinkat",      By::program, reads_own_exe_at,       "the same, where there is no readlink"},
  {"ioctl",           By::program, asks_if_terminal,       "stdio: is the stream a terminal"},
  {"write",           By::program, writes_output,          "stdout and stderr"},
  {"write",           By::child,   writes_output,          "the error report"},
  {"dup",             By::program, copies_stderr,          "perror writes through a copy of stderr"},
  {"dup",             By::child,   copies_stderr,          "the same"},
  {"fcntl",           By::program, reads_flags_of_output,  "perror opens its copy of stderr"},
  {"fcntl",           By::child,   reads_flags_of_output,  "the same"},
  {"fcntl64",         By::program, reads_flags_of_output,  "the same, for 32-bit callers"},
  {"fcntl64",         By::child,   reads_flags_of_output,  "the same"},
  {"rt_sigaction",    By::program, library_signal,         "glibc's own signals"},
  {"rt_sigprocmask",  By::program, library_mask,           "signals blocked around a clone"},
  {"rt_sigprocmask",  By::child,   library_mask,           "fork restores the mask in the child (glibc 2.41)"},
  {"uname",           By::program, any,                    "static start-up asks the kernel's release (glibc 2.31)"},
  {"futex",           By::program, waits_without_deadline, "the join; stdio's locks"},
  {"futex_time64",    By::program, waits_without_deadline, "the same, for 32-bit callers"},
  {"restart_syscall", By::program, any,                    "a wait resumed"},
  {"personality",     By::program, queries_personality,    "a runtime asks whether addresses are randomised"},
};
// clang-format on

// A sleep's length, from its timespec.
std::string duration(Look &l, unsigned i, bool time64) {
  if (l.arg(i) == 0) return "none";
  const auto ms = remote_timespec_ms(l.c.req, l.arg(i), time64);
  return ms ? std::to_string(*ms) + "ms" : "?";
}

std::string handler(Look &l) {
  uint64_t address = 0;
  if (l.arg(1) == 0 || !remote_pointer(l.c.req, l.arg(1), &address)) {
    return "unchanged";
  }
  return address == reinterpret_cast<uintptr_t>(SIG_DFL)   ? "default"
         : address == reinterpret_cast<uintptr_t>(SIG_IGN) ? "ignore"
                                                           : "handler";
}

// The arguments that matter, as a line shows them.
std::string arguments(Look &l) {
  const std::string &s = l.c.syscall;
  if (s == "open" || s == "access" || s == "readlink" || s == "chdir" ||
      s == "stat" || s == "lstat" || s == "stat64" || s == "execve") {
    return l.path(0);
  }
  if (s == "openat" || s == "newfstatat" || s == "fstatat64" || s == "statx" ||
      s == "readlinkat" || s == "faccessat" || s == "faccessat2") {
    return l.path(1);
  }
  if (s == "read" || s == "pread64" || s == "write" || s == "close" ||
      s == "fstat" || s == "fstat64" || s == "ioctl" || s == "fcntl" ||
      s == "fcntl64" || s == "dup" || s == "dup2" || s == "dup3") {
    const std::string file = l.fd_file(l.fd(0));
    return std::to_string(l.fd(0)) + " " + (file.empty() ? "closed" : file) +
           (s == "ioctl" || s.rfind("fcntl", 0) == 0 || s.rfind("dup", 0) == 0
                ? " " + hex(l.arg(1))
                : "");
  }
  if (s == "rt_sigaction") return std::to_string(l.arg(0)) + " " + handler(l);
  if (s == "rt_sigprocmask") {
    const char *how[] = {"block", "unblock", "setmask"};
    return (l.arg(0) < 3 ? how[l.arg(0)] : hex(l.arg(0))) + std::string(" ") +
           (l.arg(1) ? hex(remote_sigset(l.c.req, l.arg(1))) : "none");
  }
  if (s == "alarm") return std::to_string(l.arg(0)) + "s";
  if (s == "nanosleep") return duration(l, 0, false);
  if (s == "clock_nanosleep") return duration(l, 2, false);
  if (s == "clock_nanosleep_time64") return duration(l, 2, true);
  // A futex's timeout may be a deadline on a clock: only whether it has one.
  if (s == "futex" || s == "futex_time64") {
    return hex(l.arg(1)) + (l.arg(3) ? " timeout" : " none");
  }
  if (s == "umask") {
    char mask[8];
    std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(l.arg(0)));
    return mask;
  }
  return hex(l.arg(0)) + " " + hex(l.arg(1)) + " " + hex(l.arg(2));
}

}  // namespace

std::string beyond_line(const Watched &w, Libraries &libraries, const Call &c) {
  Look look{w, libraries, c};
  const By by = c.in_child ? By::child : By::program;
  for (const Allowed &allowed : kAllowed) {
    if (allowed.by == by && c.syscall == allowed.syscall &&
        allowed.when(look)) {
      return "";
    }
  }
  return c.syscall + " " + w.who(c.tid) + " " + arguments(look);
}
