// The fault-injection launcher's parts: the start of the program (main.cpp),
// the modes and their filters (modes.cpp), the supervisor that serves the
// supervised modes (supervisor.cpp), the record of the steps' calls
// (record.cpp), of the calls beyond them (beyond.cpp) and of the state the
// child starts /bin/true with (state.cpp), and what they all share
// (common.cpp). Calls run one way: main, modes, supervisor, record, beyond,
// state, common.
#pragma once

#include <seccomp.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  int traceme_error = 0;  // the error the child's PTRACE_TRACEME fails with
  int exec_error = 0;     // the error the child's execve fails with
};

// Which calls a supervised mode's filter sends the supervisor.
enum class Notify {
  every_call,  // all but the hand-over of the notification descriptor
  steps,       // the recorded calls and the exits alone
};

const Mode *find_mode(const char *name);
// Whether the mode changes anything: "plain" runs the program with no filter
// at all, and so also where seccomp cannot be had (an emulator).
bool needs_filter(const Mode &mode);
// The mode's filter: its rules for the native ABI and, where there is one,
// for the 32-bit ABI beside it.
scmp_filter_ctx filter(const Mode &mode, Notify notify);
std::string mode_names();

// A notified call, as the record and the supervisor see it.
struct Call {
  const seccomp_notif &req;
  std::string syscall;  // its name in the caller's ABI
  pid_t tid;            // the calling thread
};

// A process's state as an exec passes it on: (what, value) pairs.
using State = std::vector<std::pair<std::string, std::string>>;

// What the supervisor has learnt of the program and its child.
struct Watched {
  pid_t program;
  pid_t traced = -1;       // the process that asked for PTRACE_TRACEME
  pid_t waiter = -1;       // the thread that waited for a child
  bool exec_seen = false;  // a child has asked to exec
  bool started = false;    // the launcher's own exec of the program is seen
  bool thread_started = false;   // the main thread has started its thread
  std::set<pid_t> children;      // every process named "child" so far
  std::string exe;               // the program's executable
  State start;                   // the state the program was started with
  uint64_t start_mask = 0;       // its blocked signals
  std::set<int> start_fds;       // its descriptors
  std::set<std::string> needed;  // libraries the loader may open
  std::set<std::string> loaded;  // the files those names led to

  // "main", "thread", "child" or the number.
  std::string who(pid_t tid);
  bool in_program(pid_t tid) const;
  // Adds the libraries that the ELF file at path needs to `needed`.
  void add_needed(const std::string &path);
  // Whether one of `needed` is a sanitizer runtime.
  bool sanitized() const;
};

// The system calls that the record has a line for.
const std::vector<const char *> &recorded_syscalls();

// The record line for one call ("" for none; without its newline).
std::string record_line(Watched &watched, const Call &call);

// The line for a call that is neither a step nor the C library's own ("" for
// none): made by the program's threads, or by its child before its exec.
std::string beyond_line(Watched &watched, const Call &call, bool in_child);

// The state that process pid would start a program with.
State process_state(pid_t pid);
// A line "state child WHAT VALUE (program: VALUE)" for each difference.
std::string state_lines(const State &program, const State &child);

// Reads `size` bytes at `address` in the caller (false when it cannot).
bool remote_read(const seccomp_notif &req, void *local, size_t size,
                 uint64_t address);
bool remote_write(const seccomp_notif &req, const void *local, size_t size,
                  uint64_t address);
// A pointer in the caller's ABI at `address`.
bool remote_pointer(const seccomp_notif &req, uint64_t address,
                    uint64_t *pointer);
// A string of the caller ("?" appended where it cannot be read).
std::string remote_string(const seccomp_notif &req, uint64_t address);
// A null-terminated vector of strings, as execve takes it.
std::vector<std::string> remote_vector(const seccomp_notif &req,
                                       uint64_t address);
// Whether the caller runs the 32-bit ABI beside the native one, or has a
// 32-bit word at all.
bool compat_caller(const seccomp_notif &req);
bool word32_caller(const seccomp_notif &req);

// A /proc file's whole text ("" when it is gone).
std::string proc_text(const std::string &path);
// The value of a "Name:\tvalue" field of a /proc file ("" for none).
std::string proc_field_text(const std::string &path, const char *field);
// The same as a number, or -1.
pid_t proc_field(const char *path, const char *field);
// A field of /proc/<tid>/status ("Tgid", "PPid"), or -1 when tid is gone.
pid_t status_field(pid_t tid, const char *field);
// The fields of a /proc stat file after the command's name, from the state
// on ("" when the file is gone).
std::string stat_fields(const char *path);
// Where a /proc symbolic link points ("" when it is gone).
std::string proc_link(const std::string &path);

// Serves a supervised mode's notifications until the program has exited and
// its child has ended; returns the program's wait status and appends the
// calls seen to *record.
int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record);
