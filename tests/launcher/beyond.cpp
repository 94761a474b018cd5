// Calls beyond the program's steps: every system call that the program's
// threads and its child make, other than the steps' own (calls.cpp)
// and those that the C library makes on its own, gets a line. What the
// library may do is one table, kAllowed; each row says which call, made by
// whom, in which phase of the library's work (which the table kTransitions
// follows, call by call) and with which arguments, and why the library makes
// it.
// In a program built with a sanitizer, the runtime's calls from its own
// code have no line (supervisor.cpp), and what it has the C library do for
// it is a second table, kRuntime.

#include "beyond.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "c_library.h"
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
  // The thread's call before this one.
  std::string last() const {
    const auto it = w.library.last.find(c.tid);
    return it == w.library.last.end() ? "" : it->second;
  }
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
  if (fd == 2 || l.w.start_fds.count(fd)) return false;
  const std::string file = l.fd_file(fd);
  return !file.empty() && file == l.fd_file(2);
}

bool is_stat(const std::string &s) {
  return s == "fstat" || s == "fstat64" || s == "newfstatat" ||
         s == "fstatat64" || s == "statx";
}
// The descriptor that an fstat, or an fstatat or statx with an empty path,
// asks about (-1 for a path's).
int stat_fd(Look &l) {
  const std::string &s = l.c.syscall;
  if (s == "fstat" || s == "fstat64") return l.fd(0);
  return l.path(1).empty() ? l.fd(0) : -1;
}

// mmap's arguments: in registers, or on s390x in a block that the only
// argument points to.
struct Mapping {
  uint64_t addr, length, prot, flags, fd;
};
Mapping mapping(Look &l) {
#if defined(__s390x__)
  if (!compat_caller(l.c.req)) {
    uint64_t a[6] = {};
    remote_read(l.c.req, a, sizeof a, l.arg(0));
    return {a[0], a[1], a[2], a[3], a[4]};
  }
#endif
  return {l.arg(0), l.arg(1), l.arg(2), l.arg(3), l.arg(4)};
}
// An anonymous mapping at an address of the caller's choosing.
bool anonymous_at(const Mapping &m) {
  return (m.flags & MAP_ANONYMOUS) && static_cast<int32_t>(m.fd) == -1 &&
         m.addr != 0;
}
// The fd argument as the caller's int: -1 for an anonymous mapping.
bool anonymous(const Mapping &m) {
  return (m.flags & MAP_ANONYMOUS) && static_cast<int32_t>(m.fd) == -1 &&
         m.addr == 0;
}

bool any(Look &) { return true; }
bool opens_loader_file(Look &l) { return loader_file(l, l.path(0)); }
bool opens_loader_file_at(Look &l) { return loader_file(l, l.path(1)); }
bool on_loader_fd(Look &l) { return loader_fd(l, l.fd(0)); }
// fstatat and statx on a descriptor (an empty path), or of a loader file.
bool stats_loader(Look &l) {
  const int fd = stat_fd(l);
  return fd >= 0 ? loader_fd(l, fd) : loader_file(l, l.path(1));
}
// stdio sizes stdout's buffer by its file: an fstat of descriptor 1, once,
// as the call that begins the first write; any other is the program's own.
bool stats_stdout(Look &l) { return stat_fd(l) == 1; }
bool probes_stdout(Look &l) {
  return stats_stdout(l) && l.c.req.id == l.w.library.stdout_probe;
}
bool stats_the_copy(Look &l) {
  const int fd = stat_fd(l);
  return fd >= 0 && copy_of_stderr(l, fd);
}
// Whether the stream is a terminal, asked right after its fstat.
bool asks_if_stdout_is_a_terminal(Look &l) {
  return l.arg(1) == TCGETS && l.fd(0) == 1 && is_stat(l.last());
}
// musl asks stdout's window size instead, which tells it the same.
bool asks_stdout_window(Look &l) {
  return l.arg(1) == TIOCGWINSZ && l.fd(0) == 1 &&
         l.c.req.id == l.w.library.stdout_probe;
}
bool asks_if_the_copy_is_a_terminal(Look &l) {
  return l.arg(1) == TCGETS && copy_of_stderr(l, l.fd(0)) && is_stat(l.last());
}
bool copies_stderr(Look &l) { return l.fd(0) == 2; }
// gcov's file of a source's counts: by the path it opens, and by the
// descriptor.
bool counts_file(const std::string &path) { return path.ends_with(".gcda"); }
bool opens_counts(Look &l) { return counts_file(l.path(1)); }
bool on_counts(Look &l) { return counts_file(l.fd_file(l.fd(0))); }
bool stats_counts(Look &l) {
  const int fd = stat_fd(l);
  return fd >= 0 && counts_file(l.fd_file(fd));
}
bool reads_flags_of_the_copy(Look &l) {
  return l.arg(1) == F_GETFL && copy_of_stderr(l, l.fd(0));
}
bool closes_loader_fd(Look &l) { return loader_fd(l, l.fd(0)); }
bool closes_the_copy(Look &l) { return copy_of_stderr(l, l.fd(0)); }
// The running executable, which static start-up reads.
bool reads_own_exe(Look &l) { return l.path(0) == "/proc/self/exe"; }
bool reads_own_exe_at(Look &l) { return l.path(1) == "/proc/self/exe"; }
// Start-up reads RLIMIT_STACK and nothing else: prlimit with no new limit,
// or getrlimit.
bool reads_stack_limit(Look &l) {
  return l.arg(1) == RLIMIT_STACK && l.arg(2) == 0;
}
bool gets_stack_limit(Look &l) { return l.arg(0) == RLIMIT_STACK; }
// What static start-up does once it has read the stack limit.
bool in_static(Look &l) { return l.w.library.is_static; }
bool static_reads_own_exe(Look &l) { return in_static(l) && reads_own_exe(l); }
bool static_reads_own_exe_at(Look &l) {
  return in_static(l) && reads_own_exe_at(l);
}
bool static_seeds_malloc(Look &l) {
  return in_static(l) && l.arg(2) == GRND_NONBLOCK;
}
bool static_protects_relro(Look &l) {
  return in_static(l) && l.arg(2) == PROT_READ;
}
// What musl's dynamic loader does once the main thread's id is set.
bool after_thread_pointer(Look &l) {
  return c_library().start_ends == "set_tid_address" && !in_static(l);
}
bool loader_maps_at(Look &l) {
  return after_thread_pointer(l) && anonymous_at(mapping(l));
}
bool loader_protects_relro(Look &l) {
  return after_thread_pointer(l) && l.arg(2) == PROT_READ;
}
// A query of the execution domain changes nothing.
bool queries_personality(Look &l) {
  return static_cast<uint32_t>(l.arg(0)) == 0xffffffff;
}
// A thread's stack: no access until the guard is cut out of it; marked
// MAP_STACK where the library marks it.
bool maps_a_stack(Look &l) {
  const Mapping m = mapping(l);
  return anonymous(m) && m.prot == PROT_NONE &&
         ((m.flags & MAP_STACK) || !c_library().stack_flag);
}
// The join unmaps the thread's stack, where the library does: the length
// it mapped.
bool unmaps_the_joined_stack(Look &l) {
  return c_library().stack_unmapped && l.w.first_thread &&
         l.w.library.stack_length != 0 && l.arg(1) == l.w.library.stack_length;
}
// A thread's malloc arena: address space reserved, no memory yet.
bool reserves_an_arena(Look &l) {
  const Mapping m = mapping(l);
  return anonymous(m) && (m.flags & MAP_NORESERVE) && m.prot == PROT_NONE;
}
// The usable part of a stack or an arena.
bool opens_for_use(Look &l) { return l.arg(2) == (PROT_READ | PROT_WRITE); }
// libstdc++'s initialiser allocates its pool for exceptions thrown when
// memory runs out (70 KiB in GCC 12's): the heap may grow by that much and
// a little more, where the program needs libstdc++, before main's own
// calls.
constexpr uint64_t kExceptionPool = 96 * 1024;
bool needs_libstdcxx(Look &l) {
  return l.libraries.needed.count("libstdc++.so.6") > 0;
}
bool allocates_exception_pool(Look &l) {
  if (!needs_libstdcxx(l)) return false;
  const uint64_t low = l.w.library.constructors_heap;
  return l.arg(0) == 0 || low == 0 || l.arg(0) - low <= kExceptionPool;
}
bool seeds_malloc_for_the_pool(Look &l) {
  return needs_libstdcxx(l) && l.arg(2) == GRND_NONBLOCK;
}
// malloc asks for the random key of its thread caches, without blocking.
bool seeds_malloc(Look &l) { return l.arg(2) == GRND_NONBLOCK; }
// The heap grows for stdio's FILE and buffer (BUFSIZ, 8 KiB, at most): from
// where it ended as the buffer or the report began, by malloc's default pad
// (128 KiB) and 64 KiB more at most.
constexpr uint64_t kStdioHeap = (128 + 64) * 1024;
bool grows_heap_for_stdio(Look &l) {
  const auto before = l.w.library.heap_before.find(l.c.tid);
  return l.arg(0) == 0 || (before != l.w.library.heap_before.end() &&
                           l.arg(0) <= before->second + kStdioHeap);
}
// A thread's stack handed back as the thread ends.
bool frees_stack_pages(Look &l) { return l.arg(2) == MADV_DONTNEED; }

// glibc 2.31's own signals: SIGCANCEL and SIGSETXID, the first two
// real-time signals.
bool library_signal(Look &l) { return l.arg(0) == 32 || l.arg(0) == 33; }
bool setxid_signal(Look &l) { return l.arg(0) == 33; }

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

bool changes_mask(Look &l, uint64_t how) {
  return l.arg(0) == how && l.arg(1) != 0;
}
// pthread_create blocks the signals around the clone that the library's
// line says (glibc: every one, its own too), which the program's
// sigprocmask and pthread_sigmask never block.
bool blocks_all(Look &l) {
  return changes_mask(l, SIG_BLOCK) &&
         remote_sigset(l.c.req, l.arg(1)) == c_library().create_blocks;
}
// A thread that ends blocks every signal but some of the library's own
// (glibc: SIGSETXID).
bool blocks_at_the_end(Look &l) {
  return changes_mask(l, SIG_BLOCK) &&
         remote_sigset(l.c.req, l.arg(1)) == c_library().end_blocks;
}
// fork's masks, where it blocks signals (musl): the first of them, and any.
bool blocks_as_fork_begins(Look &l) {
  const auto &blocks = c_library().fork_blocks;
  return !blocks.empty() && changes_mask(l, SIG_BLOCK) &&
         remote_sigset(l.c.req, l.arg(1)) == blocks.front();
}
bool blocks_for_fork(Look &l) {
  const auto &blocks = c_library().fork_blocks;
  if (!changes_mask(l, SIG_BLOCK)) return false;
  const uint64_t set = remote_sigset(l.c.req, l.arg(1));
  return std::find(blocks.begin(), blocks.end(), set) != blocks.end();
}
// After the fork each mask comes back, in the parent and in the child: the
// one the first block left, then the one before it.
bool restores_fork_mask(Look &l) {
  if (!changes_mask(l, SIG_SETMASK)) return false;
  const uint64_t set = remote_sigset(l.c.req, l.arg(1));
  const Library &lib = l.w.library;
  const auto before = lib.fork_before.find(l.c.tid);
  return (lib.fork_mask && set == *lib.fork_mask) ||
         (before != lib.fork_before.end() && set == before->second) ||
         (l.c.in_child && set == l.w.start_mask);
}
bool restores_the_mask_before_fork(Look &l) {
  const auto before = l.w.library.fork_before.find(l.c.tid);
  return changes_mask(l, SIG_SETMASK) &&
         before != l.w.library.fork_before.end() &&
         remote_sigset(l.c.req, l.arg(1)) == before->second;
}
// fork's child asks what the library's line says before its own calls.
bool child_asks(Look &l) { return c_library().child_asks.count(l.c.syscall); }
// The first pthread_create registers for the membarrier commands that the
// library's line names (musl's dynamic loader).
bool registers_membarrier(Look &l) {
  return c_library().registers.count(l.arg(0)) > 0;
}
// And then the mask the program started with comes back, in the caller and
// in the new thread (and in a forked child, from glibc 2.41).
bool restores_start_mask(Look &l) {
  return changes_mask(l, SIG_SETMASK) &&
         remote_sigset(l.c.req, l.arg(1)) == l.w.start_mask;
}
// Its own signals are never blocked.
bool unblocks_library_signals(Look &l) {
  return changes_mask(l, SIG_UNBLOCK) &&
         (remote_sigset(l.c.req, l.arg(1)) & ~c_library().own_signals) == 0;
}

// Waits on a futex with no deadline: the join, and stdio's locks.
bool waits_without_deadline(Look &l) {
  const uint64_t op = l.arg(1) & FUTEX_CMD_MASK;
  const bool waits = op == FUTEX_WAIT || op == FUTEX_WAIT_BITSET ||
                     op == FUTEX_LOCK_PI || op == FUTEX_WAIT_REQUEUE_PI;
  return !waits || l.arg(3) == 0;
}

std::string handler(Look &l);

// A sanitizer runtime's start-up keeps core dumps off (RLIMIT_CORE read and
// set) and reads RLIMIT_STACK and RLIMIT_AS; its own process alone.
bool runtime_limits(Look &l) {
  if (l.arg(0) != 0) return false;
  return l.arg(1) == RLIMIT_CORE ||
         ((l.arg(1) == RLIMIT_STACK || l.arg(1) == RLIMIT_AS) && l.arg(2) == 0);
}
// Its handlers of the signals a bad access or a bad operation raises.
bool runtime_signal(Look &l) {
  const uint64_t signal = l.arg(0);
  return (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) &&
         handler(l) == "handler";
}
// The loader's own malloc, one page of anonymous memory.
bool maps_a_page(Look &l) {
  const Mapping m = mapping(l);
  return anonymous(m) && m.prot == (PROT_READ | PROT_WRITE) && m.length <= 4096;
}
// sigaltstack with no new stack asks, and changes nothing.
bool queries_altstack(Look &l) { return l.arg(0) == 0; }
// A new stack_t whose ss_flags (after the pointer) hold SS_DISABLE.
bool disables_altstack(Look &l) {
  if (l.arg(0) == 0) return false;
  int32_t flags = 0;
  const uint64_t at = l.arg(0) + (word32_caller(l.c.req) ? 4 : 8);
  return remote_read(l.c.req, &flags, sizeof flags, at) && (flags & SS_DISABLE);
}
// pthread_create gives back, in the caller and in the new thread, the mask
// the runtime set before it (read as pthread_create blocked every signal).
bool restores_runtime_mask(Look &l) {
  const auto &mask = l.w.library.runtime_thread_mask;
  return changes_mask(l, SIG_SETMASK) && mask &&
         remote_sigset(l.c.req, l.arg(1)) == *mask;
}

// Who makes a call: the main thread, another thread of the program, either,
// the child between its fork and its exec, or any of them.
enum class By { main, thread, program, child, anyone };

// When: what the thread is doing (Doing in watched.h), as kTransitions
// follows it.
enum class Phase {
  start_up,         // main, before main(): the loader, static start-up
  start_up_end,     // the same, once RLIMIT_STACK is read
  constructors,     // main, after start-up, before main()'s first call
  before_thread,    // main, before its first thread: pthread_create's set-up
  creating_thread,  // main, from the thread's stack mmap to the clone
  restoring_mask,   // main, right after the clone
  starting,         // a new thread, or the child, before its own calls
  buffering,        // stdout's first write: from its fstat to the write
  reporting,        // perror: from its dup of stderr to the copy's close
  exiting,          // a thread whose function has returned
  forking,          // a thread in fork, from its mask's block to its return
  runtime_thread,   // main, from a sanitizer runtime's own change of its mask
                    // to the next: the runtime starts a thread of its own
  any,              // whenever
};

struct Allowed {
  const char *syscall;
  By by;
  Phase phase;
  bool (*when)(Look &);
  const char *why;
};

// What the C library does on its own, and when; every other call has a
// line. Measured under strace -f and the launcher (PTRACE_LAUNCHER_CALLS)
// for every build, on every path and stream, and in every guest. Names an
// ABI lacks are another ABI's (mmap2, ugetrlimit, fcntl64 for 32-bit
// callers). A row's condition is as narrow as the measured calls: the
// stack's mmap, not any mmap; RLIMIT_STACK, not any limit.
// clang-format off
const Allowed kAllowed[] = {
  // syscall          by           phase                    when                              why
  {"brk",             By::main,    Phase::start_up,         any,                              "static start-up: thread-local storage, malloc"},
  {"mmap",            By::main,    Phase::start_up,         any,                              "the loader maps the libraries"},
  {"mmap2",           By::main,    Phase::start_up,         any,                              "the same"},
  {"munmap",          By::main,    Phase::start_up,         any,                              "the loader lets go of its cache"},
  {"mprotect",        By::main,    Phase::start_up,         any,                              "relocation, then read-only"},
  {"arch_prctl",      By::main,    Phase::start_up,         any,                              "thread-local storage (x86-64)"},
  {"set_thread_area", By::main,    Phase::start_up,         any,                              "thread-local storage (i386)"},
  {"set_tls",         By::main,    Phase::start_up,         any,                              "thread-local storage (32-bit ARM)"},
  {"set_tid_address", By::main,    Phase::start_up,         any,                              "the main thread's id for the join"},
  {"set_robust_list", By::main,    Phase::start_up,         any,                              "the main thread's robust mutexes"},
  {"rseq",            By::main,    Phase::start_up,         any,                              "the main thread's restartable sequences"},
  {"getrandom",       By::main,    Phase::start_up,         seeds_malloc,                     "static start-up's first malloc"},
  {"prlimit64",       By::main,    Phase::start_up,         reads_stack_limit,                "the default stack size of threads"},
  {"ugetrlimit",      By::main,    Phase::start_up,         gets_stack_limit,                 "the same (32-bit callers)"},
  {"getrlimit",       By::main,    Phase::start_up,         gets_stack_limit,                 "the same"},
  {"uname",           By::main,    Phase::start_up,         any,                              "glibc 2.31's static start-up, the kernel's release"},
  {"access",          By::main,    Phase::start_up,         opens_loader_file,                "the loader's preload list"},
  {"faccessat",       By::main,    Phase::start_up,         opens_loader_file_at,             "the same, where there is no access (aarch64)"},
  {"faccessat2",      By::main,    Phase::start_up,         opens_loader_file_at,             "the same"},
  {"open",            By::main,    Phase::start_up,         opens_loader_file,                "the loader's cache and the libraries needed"},
  {"openat",          By::main,    Phase::start_up,         opens_loader_file_at,             "the same"},
  {"read",            By::main,    Phase::start_up,         on_loader_fd,                     "the loader reads the libraries' headers"},
  {"pread64",         By::main,    Phase::start_up,         on_loader_fd,                     "the same"},
  {"fstat",           By::main,    Phase::start_up,         on_loader_fd,                     "the loader sizes its files"},
  {"fstat64",         By::main,    Phase::start_up,         on_loader_fd,                     "the same"},
  {"newfstatat",      By::main,    Phase::start_up,         stats_loader,                     "the same"},
  {"fstatat64",       By::main,    Phase::start_up,         stats_loader,                     "the same"},
  {"statx",           By::main,    Phase::start_up,         stats_loader,                     "the same"},
  {"close",           By::main,    Phase::start_up,         closes_loader_fd,                 "the loader's files, once mapped"},
  {"readlink",        By::main,    Phase::start_up,         reads_own_exe,                    "static start-up finds its executable"},
  {"readlinkat",      By::main,    Phase::start_up,         reads_own_exe_at,                 "the same, where there is no readlink"},
  {"rt_sigaction",    By::main,    Phase::start_up,         library_signal,                   "glibc 2.31 sets up its own signals at start-up"},
  {"rt_sigprocmask",  By::main,    Phase::start_up,         unblocks_library_signals,         "and keeps them unblocked"},
  {"munmap",          By::main,    Phase::start_up_end,     any,                              "the loader lets go of its cache"},
  {"readlink",        By::main,    Phase::start_up_end,     static_reads_own_exe,             "static start-up finds its executable (ppc64el)"},
  {"readlinkat",      By::main,    Phase::start_up_end,     static_reads_own_exe_at,          "the same, where there is no readlink"},
  {"getrandom",       By::main,    Phase::start_up_end,     static_seeds_malloc,              "static start-up's first malloc"},
  {"brk",             By::main,    Phase::start_up_end,     in_static,                        "the same"},
  {"mprotect",        By::main,    Phase::start_up_end,     static_protects_relro,            "static start-up makes its relocated data read-only"},
  {"brk",             By::main,    Phase::start_up_end,     after_thread_pointer,             "musl's loader gives the heap its spare memory"},
  {"mmap",            By::main,    Phase::start_up_end,     loader_maps_at,                   "and maps the heap's first page where brk cannot"},
  {"mprotect",        By::main,    Phase::start_up_end,     loader_protects_relro,            "then makes the relocated data read-only"},
  {"getrandom",       By::main,    Phase::constructors,     seeds_malloc_for_the_pool,        "libstdc++'s initialiser: the first malloc"},
  {"brk",             By::main,    Phase::constructors,     allocates_exception_pool,         "its pool for exceptions, in the main heap"},
  {"personality",     By::main,    Phase::constructors,     queries_personality,              "a runtime's initialiser asks whether addresses are randomised"},
  {"rt_sigaction",    By::main,    Phase::before_thread,    setxid_signal,                    "the first pthread_create sets up SIGSETXID"},
  {"membarrier",      By::main,    Phase::before_thread,    registers_membarrier,             "the first pthread_create registers for membarriers (musl's loader)"},
  {"rt_sigprocmask",  By::main,    Phase::before_thread,    unblocks_library_signals,         "and unblocks glibc's two signals"},
  {"mmap",            By::main,    Phase::creating_thread,  maps_a_stack,                     "the new thread's stack"},
  {"mmap2",           By::main,    Phase::creating_thread,  maps_a_stack,                     "the same"},
  {"mprotect",        By::main,    Phase::creating_thread,  opens_for_use,                    "the stack but its guard page"},
  {"getrandom",       By::main,    Phase::creating_thread,  seeds_malloc,                     "the first malloc: the thread's TLS vector"},
  {"brk",             By::main,    Phase::creating_thread,  any,                              "the same"},
  {"rt_sigprocmask",  By::main,    Phase::creating_thread,  blocks_all,                       "no signal meets the thread half made"},
  {"rt_sigprocmask",  By::main,    Phase::restoring_mask,   restores_start_mask,              "the caller's mask back, right after the clone"},
  {"rseq",            By::thread,  Phase::starting,         any,                              "the new thread's restartable sequences"},
  {"set_robust_list", By::thread,  Phase::starting,         any,                              "its robust mutexes"},
  {"rt_sigprocmask",  By::thread,  Phase::starting,         restores_start_mask,              "its mask, the creator's"},
  {"set_robust_list", By::child,   Phase::starting,         any,                              "fork in the child"},
  {"rseq",            By::child,   Phase::starting,         any,                              "the same"},
  {"rt_sigprocmask",  By::child,   Phase::starting,         restores_start_mask,              "fork restores the mask in the child (glibc 2.41)"},
  {"gettid",          By::child,   Phase::starting,         child_asks,                       "fork's child asks its own id (musl)"},
  {"rt_sigprocmask",  By::child,   Phase::starting,         restores_fork_mask,               "and gets fork's masks back, as its parent does (musl)"},
  {"rt_sigprocmask",  By::thread,  Phase::any,              blocks_as_fork_begins,            "fork blocks the thread's signals first (musl)"},
  {"rt_sigprocmask",  By::thread,  Phase::forking,          blocks_for_fork,                  "then every one, around the clone"},
  {"rt_sigprocmask",  By::thread,  Phase::forking,          restores_fork_mask,               "and gives each mask back after it"},
  {"fstat",           By::program, Phase::buffering,        probes_stdout,                    "stdio sizes stdout's buffer by its file"},
  {"fstat64",         By::program, Phase::buffering,        probes_stdout,                    "the same"},
  {"newfstatat",      By::program, Phase::buffering,        probes_stdout,                    "the same"},
  {"fstatat64",       By::program, Phase::buffering,        probes_stdout,                    "the same"},
  {"statx",           By::program, Phase::buffering,        probes_stdout,                    "the same"},
  {"ioctl",           By::program, Phase::buffering,        asks_if_stdout_is_a_terminal,     "and, a device, asks if it is a terminal"},
  {"ioctl",           By::program, Phase::buffering,        asks_stdout_window,               "or asks its window size, which tells the same (musl)"},
  {"getrandom",       By::program, Phase::buffering,        seeds_malloc,                     "the buffer: the first malloc (the skip)"},
  {"brk",             By::main,    Phase::buffering,        grows_heap_for_stdio,             "the buffer, in the main thread's heap"},
  {"mmap",            By::thread,  Phase::buffering,        reserves_an_arena,                "the buffer, in the thread's new arena"},
  {"mmap2",           By::thread,  Phase::buffering,        reserves_an_arena,                "the same"},
  {"munmap",          By::thread,  Phase::buffering,        any,                              "the arena's reservation aligned"},
  {"mprotect",        By::thread,  Phase::buffering,        opens_for_use,                    "the arena's first part"},
  {"dup",             By::program, Phase::any,              copies_stderr,                    "perror writes through a copy of stderr"},
  {"dup",             By::child,   Phase::any,              copies_stderr,                    "the same"},
  {"fcntl",           By::program, Phase::reporting,        reads_flags_of_the_copy,          "fdopen of the copy"},
  {"fcntl",           By::child,   Phase::reporting,        reads_flags_of_the_copy,          "the same"},
  {"fcntl64",         By::program, Phase::reporting,        reads_flags_of_the_copy,          "the same (32-bit callers)"},
  {"fcntl64",         By::child,   Phase::reporting,        reads_flags_of_the_copy,          "the same"},
  {"fstat",           By::program, Phase::reporting,        stats_the_copy,                   "where stderr reads and writes, fdopen buffers the copy"},
  {"fstat",           By::child,   Phase::reporting,        stats_the_copy,                   "the same"},
  {"fstat64",         By::program, Phase::reporting,        stats_the_copy,                   "the same"},
  {"fstat64",         By::child,   Phase::reporting,        stats_the_copy,                   "the same"},
  {"newfstatat",      By::program, Phase::reporting,        stats_the_copy,                   "the same"},
  {"newfstatat",      By::child,   Phase::reporting,        stats_the_copy,                   "the same"},
  {"fstatat64",       By::program, Phase::reporting,        stats_the_copy,                   "the same"},
  {"fstatat64",       By::child,   Phase::reporting,        stats_the_copy,                   "the same"},
  {"statx",           By::program, Phase::reporting,        stats_the_copy,                   "the same"},
  {"statx",           By::child,   Phase::reporting,        stats_the_copy,                   "the same"},
  {"ioctl",           By::program, Phase::reporting,        asks_if_the_copy_is_a_terminal,   "and asks if it is a terminal"},
  {"ioctl",           By::child,   Phase::reporting,        asks_if_the_copy_is_a_terminal,   "the same"},
  {"brk",             By::main,    Phase::reporting,        grows_heap_for_stdio,             "the copy's FILE and buffer"},
  {"mmap",            By::thread,  Phase::reporting,        reserves_an_arena,                "the same, in an arena of the thread's"},
  {"mmap",            By::child,   Phase::reporting,        reserves_an_arena,                "the same, in an arena of the child's"},
  {"mmap2",           By::thread,  Phase::reporting,        reserves_an_arena,                "the same"},
  {"mmap2",           By::child,   Phase::reporting,        reserves_an_arena,                "the same"},
  {"munmap",          By::thread,  Phase::reporting,        any,                              "the same"},
  {"munmap",          By::child,   Phase::reporting,        any,                              "the same"},
  {"mprotect",        By::thread,  Phase::reporting,        opens_for_use,                    "the same"},
  {"mprotect",        By::child,   Phase::reporting,        opens_for_use,                    "the same"},
  {"close",           By::program, Phase::reporting,        closes_the_copy,                  "perror is done with its copy"},
  {"close",           By::child,   Phase::reporting,        closes_the_copy,                  "the same"},
  {"rt_sigprocmask",  By::thread,  Phase::any,              blocks_at_the_end,                "a thread that ends takes no more signals"},
  {"madvise",         By::thread,  Phase::exiting,          frees_stack_pages,                "and gives its stack's pages back"},
  {"munmap",          By::main,    Phase::any,              unmaps_the_joined_stack,          "or the join unmaps its stack (musl)"},
  {"futex",           By::program, Phase::any,              waits_without_deadline,           "the join; stdio's locks"},
  {"futex_time64",    By::program, Phase::any,              waits_without_deadline,           "the same (32-bit callers)"},
  {"restart_syscall", By::program, Phase::any,              any,                              "a wait resumed"},
};

// What a sanitizer runtime does through the C library, in a program that
// needs one: judged as kAllowed is, after it. The runtime's calls from its
// own code have no line at all (supervisor.cpp); it intercepts the C
// library's functions and calls them, so these are the program's calls
// but for their phase and arguments. Measured with PTRACE_LAUNCHER_CALLS
// on the asan and tsan builds, every row of the suite.
const Allowed kRuntime[] = {
  // syscall            by           phase                   when                    why
  {"prlimit64",         By::main,    Phase::constructors,    runtime_limits,         "the runtime's start-up: core dumps off, the stack's and the address space's size"},
  {"sigaltstack",       By::main,    Phase::constructors,    any,                    "an alternate stack for its SIGSEGV handler"},
  {"rt_sigaction",      By::main,    Phase::constructors,    runtime_signal,         "its handlers of SIGSEGV, SIGBUS and SIGFPE"},
  {"mmap",              By::main,    Phase::constructors,    maps_a_page,            "the loader's malloc, as the runtime looks up what it intercepts"},
  {"rt_sigaction",      By::main,    Phase::runtime_thread,  setxid_signal,          "TSan's own thread: pthread_create sets up SIGSETXID"},
  {"rt_sigprocmask",    By::main,    Phase::runtime_thread,  unblocks_library_signals, "and unblocks glibc's two signals"},
  {"mmap",              By::main,    Phase::runtime_thread,  maps_a_stack,           "the thread's stack"},
  {"mprotect",          By::main,    Phase::runtime_thread,  opens_for_use,          "the stack but its guard page"},
  {"rt_sigprocmask",    By::main,    Phase::runtime_thread,  blocks_all,             "no signal meets the thread half made"},
  {"rt_sigprocmask",    By::main,    Phase::runtime_thread,  restores_runtime_mask,  "the runtime's mask back, right after the clone"},
  {"rt_sigprocmask",    By::thread,  Phase::starting,        restores_runtime_mask,  "the runtime's thread starts with that mask"},
  {"sched_getaffinity", By::thread,  Phase::starting,        any,                    "a new thread's set-up: the runtime asks for its stack (pthread_getattr_np)"},
  {"sigaltstack",       By::thread,  Phase::starting,        any,                    "and gives it an alternate stack (ASan)"},
  {"sigaltstack",       By::thread,  Phase::any,             disables_altstack,      "which a thread that ends lets go of"},
  {"sigaltstack",       By::program, Phase::any,             queries_altstack,       "whether a thread is on it, which changes nothing"},
  {"sigaltstack",       By::child,   Phase::any,             queries_altstack,       "the same, in the child's error report"},
};

// What gcov's code does at exit in a program built with line coverage
// (--coverage), in every process that exits: for each source file it
// opens the file of its counts (.gcda; where it cannot, it makes the
// file's directories and tries again, or says on stderr that it cannot),
// locks it, reads what an earlier run counted, and writes the sums back.
// Its writes have no line (calls.cpp).
// Measured with PTRACE_LAUNCHER_CALLS on the coverage build, every row.
const Allowed kCoverage[] = {
  // syscall            by           phase                   when                    why
  {"brk",               By::anyone,  Phase::any,             any,                    "gcov's dump allocates its buffers: the heap grows"},
  {"getpid",            By::anyone,  Phase::any,             any,                    "gcov's dump asks its pid before each file"},
  {"openat",            By::anyone,  Phase::any,             opens_counts,           "and opens the file of a source's counts"},
  {"access",            By::anyone,  Phase::any,             any,                    "or, where it cannot, looks for its directories"},
  {"mkdir",             By::anyone,  Phase::any,             any,                    "and makes those missing (its complaint on stderr has no line either)"},
  {"fcntl",             By::anyone,  Phase::any,             on_counts,              "locks it, and asks its flags"},
  {"newfstatat",        By::anyone,  Phase::any,             stats_counts,           "sizes it"},
  {"fstat",             By::anyone,  Phase::any,             stats_counts,           "the same (older callers)"},
  {"read",              By::anyone,  Phase::any,             on_counts,              "reads an earlier run's counts"},
  {"lseek",             By::anyone,  Phase::any,             on_counts,              "goes back to its start"},
  {"close",             By::anyone,  Phase::any,             on_counts,              "and closes it, once the sums are written"},
};
// clang-format on

bool made_by(By by, const Look &l) {
  switch (by) {
    case By::main:
      return !l.c.in_child && l.c.tid == l.w.program;
    case By::thread:
      return !l.c.in_child && l.c.tid != l.w.program;
    case By::program:
      return !l.c.in_child;
    case By::child:
      return l.c.in_child;
    case By::anyone:
      return true;
  }
  return false;
}

// The C library's own work after start-up and the initialisers is made
// from its code (Call::by_library).
bool from_its_code(Phase phase, const Look &l) {
  return phase == Phase::start_up || phase == Phase::start_up_end ||
         phase == Phase::constructors || l.c.by_library;
}

bool in_phase(Phase phase, const Look &l) {
  const Library &lib = l.w.library;
  const auto doing = lib.doing.find(l.c.tid);
  const Doing now = doing == lib.doing.end() ? Doing::nothing : doing->second;
  const bool main = !l.c.in_child && l.c.tid == l.w.program;
  switch (phase) {
    case Phase::start_up:
      return main && !lib.started_up && !lib.stack_limit_read;
    case Phase::start_up_end:
      return main && !lib.started_up && lib.stack_limit_read;
    case Phase::constructors:
      return main && lib.started_up && lib.constructors;
    case Phase::before_thread:
      return main && lib.started_up && !l.w.first_thread &&
             now == Doing::nothing;
    case Phase::creating_thread:
      return now == Doing::creating_thread;
    case Phase::restoring_mask:
      return now == Doing::restoring_mask;
    case Phase::starting:
      return now == Doing::starting;
    case Phase::buffering:
      return now == Doing::buffering;
    case Phase::reporting:
      return now == Doing::reporting;
    case Phase::exiting:
      return now == Doing::exiting;
    case Phase::forking:
      return now == Doing::forking;
    case Phase::runtime_thread:
      return now == Doing::runtime_thread;
    case Phase::any:
      return !main || lib.started_up;
  }
  return false;
}

// Whether a row of the table allows the call; with `only`, a row of that
// phase alone.
template <size_t kRows>
bool allowed_by(const Allowed (&table)[kRows], Look &l,
                std::optional<Phase> only) {
  for (const Allowed &row : table) {
    if (l.c.syscall == row.syscall && made_by(row.by, l) &&
        (only ? row.phase == *only : in_phase(row.phase, l)) &&
        from_its_code(row.phase, l) && row.when(l)) {
      return true;
    }
  }
  return false;
}
bool runtime_allows(Look &l, std::optional<Phase> only = std::nullopt) {
  return l.w.library.sanitized && allowed_by(kRuntime, l, only);
}
bool allowed(Look &l, std::optional<Phase> only = std::nullopt) {
  return allowed_by(kAllowed, l, only) || runtime_allows(l, only) ||
         (l.w.library.coverage && allowed_by(kCoverage, l, only));
}

// Where start-up nears its end: after RLIMIT_STACK's read (glibc), or after
// the thread pointer and the main thread's id are set (musl), as the
// library's line says.
bool is_stack_limit_read(Look &l) {
  const std::string &s = l.c.syscall;
  if (c_library().start_ends == "set_tid_address")
    return s == "set_tid_address";
  return (s == "prlimit64" && reads_stack_limit(l)) ||
         ((s == "ugetrlimit" || s == "getrlimit") && gets_stack_limit(l));
}

// How the C library goes from phase to phase: main through start-up and
// the libraries' initialisers, and each thread through its pieces of work
// (Doing in watched.h). Each row of kTransitions names the phase it
// leaves, who makes the call, the call, the phase it enters and why; the
// rows are taken in order before the call is judged, and again after it,
// each on the phases that the rows above it left, so that one call may
// end start-up and the initialisers both, or end a thread's set-up and
// begin its first write to stdout.
enum class At { before, after };  // the call is judged

struct Transition {
  At at;
  Phase from;
  By by;
  bool (*on)(Look &);
  // Phase::any: out of `from`, into no phase of its own; `from` itself:
  // no change, only the note.
  Phase to;
  void (*note)(Look &, Library &);  // what else the call tells (or nullptr)
  const char *why;
};

bool outside_start_up(Look &l) { return !allowed(l, Phase::start_up); }
bool outside_start_up_end(Look &l) { return !allowed(l, Phase::start_up_end); }
bool outside_constructors(Look &l) { return !allowed(l, Phase::constructors); }
// Any call but set-up's own (whatever their arguments) and the runtime's.
bool outside_set_up(Look &l) {
  const std::string &s = l.c.syscall;
  return s != "rseq" && s != "set_robust_list" && s != "rt_sigprocmask" &&
         !c_library().child_asks.count(s) &&
         !runtime_allows(l, Phase::starting);
}
// Stdout's first write and perror are each one piece of the library's
// work: any call that is not theirs (nor one of any phase, nor a write)
// ends them.
bool writes(Look &l);
bool outside(Look &l, Phase phase) {
  return !allowed(l, phase) && !allowed(l, Phase::any) && !writes(l);
}
bool outside_buffering(Look &l) { return outside(l, Phase::buffering); }
bool outside_reporting(Look &l) { return outside(l, Phase::reporting); }
bool changes_the_mask(Look &l) { return l.c.syscall == "rt_sigprocmask"; }
bool leaves_the_mask(Look &l) { return !changes_the_mask(l); }
bool blocks_every_signal(Look &l) {
  return changes_the_mask(l) && blocks_all(l);
}
bool blocks_all_at_the_end(Look &l) {
  return changes_the_mask(l) && blocks_at_the_end(l);
}
bool begins_a_fork(Look &l) {
  return changes_the_mask(l) && blocks_as_fork_begins(l);
}
// fork's second block, after its first (and any lock it waited for).
bool blocks_the_rest_for_fork(Look &l) {
  return changes_the_mask(l) && l.w.library.fork_before.count(l.c.tid) &&
         c_library().fork_blocks.size() > 1 &&
         remote_sigset(l.c.req, l.arg(1)) == c_library().fork_blocks.back();
}
bool ends_the_fork(Look &l) {
  return changes_the_mask(l) && restores_the_mask_before_fork(l);
}
bool maps_the_new_stack(Look &l) {
  const std::string &s = l.c.syscall;
  return (s == "mmap" || s == "mmap2") && maps_a_stack(l);
}
bool first_stats_stdout(Look &l) {
  if (l.w.library.stdout_buffered) return false;
  if (!c_library().stdout_by_fstat) {
    return l.c.syscall == "ioctl" && l.arg(1) == TIOCGWINSZ && l.fd(0) == 1;
  }
  return is_stat(l.c.syscall) && stats_stdout(l);
}
bool dups_stderr(Look &l) { return l.c.syscall == "dup" && copies_stderr(l); }
bool ends_static_start_up(Look &l) {
  return l.c.syscall == "mprotect" && static_protects_relro(l);
}
bool clones_a_thread(Look &l) {
  const std::string &s = l.c.syscall;
  return (s == "clone" && (l.arg(kArch.clone_flags) & CLONE_THREAD)) ||
         s == "clone3";
}
bool writes(Look &l) { return l.c.syscall.find("write") != std::string::npos; }
bool closes_or_writes_to_stderr(Look &l) {
  return l.c.syscall == "close" || (writes(l) && l.fd(0) == 2);
}
bool first_grows_the_heap(Look &l) {
  return l.c.syscall == "brk" && l.arg(0) != 0 &&
         l.w.library.constructors_heap == 0;
}

std::string blocked_signals(Look &l) {
  return proc_field_text("/proc/" + std::to_string(l.c.tid) + "/status",
                         "SigBlk");
}
// The same as a mask of the first 64 signals: /proc shows _NSIG bits, 128
// on MIPS, the last 16 hex digits the first 64.
uint64_t blocked_mask(Look &l) {
  const std::string text = blocked_signals(l);
  return std::strtoull(
      text.substr(text.size() > 16 ? text.size() - 16 : 0).c_str(), nullptr,
      16);
}
void note_stack(Look &l, Library &lib) { lib.stack_length = mapping(l).length; }
void note_fork_start(Look &l, Library &lib) {
  lib.fork_before[l.c.tid] = blocked_mask(l);
}
void note_fork_mask(Look &l, Library &lib) { lib.fork_mask = blocked_mask(l); }
void note_heap(Look &l, Library &lib) {
  lib.heap_before[l.c.tid] = heap_end(l.c.tid);
}
void note_stdout_buffered(Look &l, Library &lib) {
  lib.stdout_buffered = true;
  lib.stdout_probe = l.c.req.id;
  note_heap(l, lib);
}
// The mask that the thread's own code left, before the library's.
void note_left_mask(Look &l, Library &lib) {
  lib.left_mask[l.c.tid] = blocked_signals(l);
}
// The mask that pthread_create gives back around the runtime's thread.
void note_runtime_mask(Look &l, Library &lib) {
  lib.runtime_thread_mask = blocked_mask(l);
}
void note_constructors_heap(Look &l, Library &lib) {
  lib.constructors_heap = l.arg(0);
}

// clang-format off
const Transition kTransitions[] = {
  // at        from                    by           on                          to                      note                    why
  {At::before, Phase::start_up,        By::main,    outside_start_up,           Phase::constructors,    nullptr,                "start-up lasts while main makes start-up's calls"},
  {At::before, Phase::start_up_end,    By::main,    outside_start_up_end,       Phase::constructors,    nullptr,                "after the RLIMIT_STACK read, only the loader's cache let go or static start-up's end"},
  {At::before, Phase::constructors,    By::main,    outside_constructors,       Phase::any,             nullptr,                "the initialisers run until main's first call of another kind"},
  {At::before, Phase::starting,        By::anyone,  outside_set_up,             Phase::any,             nullptr,                "a thread's or the child's set-up ends at its first call of another kind"},
  {At::before, Phase::buffering,       By::anyone,  outside_buffering,          Phase::any,             nullptr,                "stdout's first write ends at its write, or at a call of another kind"},
  {At::before, Phase::reporting,       By::anyone,  outside_reporting,          Phase::any,             nullptr,                "perror ends at its close, or at a call of another kind"},
  {At::before, Phase::runtime_thread,  By::anyone,  blocks_every_signal,        Phase::runtime_thread,  note_runtime_mask,      "pthread_create will give the runtime's mask back"},
  {At::before, Phase::restoring_mask,  By::anyone,  leaves_the_mask,            Phase::any,             nullptr,                "the mask comes back as the very next call, or not at all"},
  {At::before, Phase::before_thread,   By::main,    maps_the_new_stack,         Phase::creating_thread, note_stack,             "the first pthread_create maps the new thread's stack"},
  {At::before, Phase::any,             By::program, first_stats_stdout,         Phase::buffering,       note_stdout_buffered,   "stdout's first write sizes its buffer by the file"},
  {At::before, Phase::any,             By::anyone,  dups_stderr,                Phase::reporting,       note_heap,              "perror writes through a copy of stderr"},
  {At::before, Phase::any,             By::thread,  blocks_all_at_the_end,      Phase::exiting,         note_left_mask,         "a thread that ends blocks every signal but some of the library's"},
  {At::before, Phase::any,             By::thread,  begins_a_fork,              Phase::any,             note_fork_start,        "fork blocks signals first, where it blocks any (musl)"},
  {At::before, Phase::any,             By::thread,  blocks_the_rest_for_fork,   Phase::forking,         note_fork_mask,         "and then the rest: it forks, then gives the masks back"},
  {At::after,  Phase::start_up,        By::main,    is_stack_limit_read,        Phase::start_up_end,    nullptr,                "start-up reads RLIMIT_STACK near its end (musl: sets the thread's id)"},
  {At::after,  Phase::start_up_end,    By::main,    ends_static_start_up,       Phase::constructors,    nullptr,                "static start-up ends by making its relocated data read-only"},
  {At::after,  Phase::creating_thread, By::anyone,  clones_a_thread,            Phase::restoring_mask,  nullptr,                "the thread is made: the caller's mask comes back next"},
  {At::after,  Phase::restoring_mask,  By::anyone,  changes_the_mask,           Phase::any,             nullptr,                "the mask is back"},
  {At::after,  Phase::forking,         By::thread,  ends_the_fork,              Phase::any,             nullptr,                "fork is done once the mask before it is back"},
  {At::after,  Phase::buffering,       By::anyone,  writes,                     Phase::any,             nullptr,                "the write the buffer is for"},
  {At::after,  Phase::reporting,       By::anyone,  closes_or_writes_to_stderr, Phase::any,             nullptr,                "perror closes its copy (or, with no copy, writes to 2)"},
  {At::after,  Phase::constructors,    By::main,    first_grows_the_heap,       Phase::constructors,    note_constructors_heap, "where the initialisers' heap starts, for the exception pool"},
};
// clang-format on

void enter(const Transition &t, Look &l, Library &lib) {
  Doing &doing = lib.doing[l.c.tid];
  switch (t.to) {
    case Phase::start_up_end:
      lib.stack_limit_read = true;
      return;
    case Phase::constructors:
      lib.started_up = true;
      lib.constructors = true;
      return;
    case Phase::any:
      if (t.from == Phase::constructors) {
        lib.constructors = false;
      } else {
        doing = Doing::nothing;
      }
      return;
    case Phase::creating_thread:
      doing = Doing::creating_thread;
      return;
    case Phase::restoring_mask:
      doing = Doing::restoring_mask;
      return;
    case Phase::buffering:
      doing = Doing::buffering;
      return;
    case Phase::reporting:
      doing = Doing::reporting;
      return;
    case Phase::exiting:
      doing = Doing::exiting;
      return;
    case Phase::forking:
      doing = Doing::forking;
      return;
    case Phase::runtime_thread:
      doing = Doing::runtime_thread;
      return;
    // No row enters these: main starts up from the exec, a thread or the
    // child starts in its set-up, and main is before its first thread once
    // its initialisers are done.
    case Phase::start_up:
    case Phase::before_thread:
    case Phase::starting:
      return;
  }
}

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

std::string call_text(const Watched &w, Libraries &libraries, const Call &c) {
  Look look{w, libraries, c};
  return c.syscall + " " + w.who(c.tid) + " " + arguments(look);
}

std::string beyond_line(const Watched &w, Libraries &libraries, const Call &c) {
  Look look{w, libraries, c};
  if (allowed(look)) return "";
  return call_text(w, libraries, c);
}

void note_library(Watched &w, Libraries &libraries, const Call &c,
                  bool before) {
  const bool main = !c.in_child && c.tid == w.program;
  if (!main && !w.in_program(c.tid) && !c.in_child) return;
  w.library.doing.try_emplace(c.tid, main ? Doing::nothing : Doing::starting);
  Look l{w, libraries, c};
  const At at = before ? At::before : At::after;
  for (const Transition &t : kTransitions) {
    if (t.at == at && made_by(t.by, l) && in_phase(t.from, l) && t.on(l)) {
      if (t.to != t.from) enter(t, l, w.library);
      if (t.note) t.note(l, w.library);
    }
  }
  if (!before) w.library.last[c.tid] = c.syscall;
}

// TSan blocks signals from its own code before it starts its thread, and
// sets its mask back after: between the two, main's calls are the
// runtime's thread's creation.
void note_runtime(Watched &w, const Call &c) {
  Library &lib = w.library;
  if (c.in_child || c.tid != w.program || c.syscall != "rt_sigprocmask" ||
      c.arg(1) == 0) {
    return;
  }
  Doing &doing = lib.doing.try_emplace(c.tid, Doing::nothing).first->second;
  if (doing == Doing::runtime_thread) {
    doing = Doing::nothing;
  } else if (doing == Doing::nothing && lib.started_up && !w.first_thread) {
    doing = Doing::runtime_thread;
  }
}
