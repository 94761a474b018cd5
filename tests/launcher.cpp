// Fault-injection launcher: runs a program under a seccomp filter that makes
// the kernel give one chosen answer, and reports the program's exit status
// as its own (128 + N when a signal N ended it).
//
//   launcher [--record FILE] [--no-argv] MODE PROGRAM [ARG...]
//
// MODE is one of the names in kModes below. The supervised modes keep the
// launcher as the program's parent, answering ptrace(PTRACE_PEEKUSER) calls
// through seccomp user notification, and write the calls they saw to FILE,
// one line each, in the order they were made:
//   traceme WHO              ptrace(PTRACE_TRACEME) by WHO
//   wait WHO PID OPTIONS     wait4 (or waitpid) by WHO for PID, with OPTIONS
//                            in hex (__WALL is 0x40000000)
//   peek WHO ADDR [THREAD]   ptrace(PTRACE_PEEKUSER) by WHO of the word at
//                            ADDR; for the main thread's read, THREAD says
//                            whether the thread that waited for the child
//                            still runs at that moment: thread-gone,
//                            thread-alive, or no-wait-yet when none has
//                            waited. The caller is held in the kernel while
//                            the launcher looks, so the answer is exact.
//   poll WHO NFDS TIMEOUT    poll (or ppoll) by WHO, TIMEOUT in ms (-1: none)
//   tkill WHO SIGNAL         tkill aimed at WHO
// where WHO (and PID) is "main" (the program's main thread), "thread"
// (another thread of the program), "child" (a child of the program) or a
// number. The child's request to be traced races with the thread's wait;
// the launcher lets the wait through only once the child's request is in
// (or 200 ms have passed), so that the record's order is always the same.
// --no-argv starts the program with an empty argument vector.
//
// The filters cover the native ABI and the 32-bit ABI beside it, where the
// architecture has one (kArch below).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Status for the launcher's own failures; the program's statuses are 0, 1,
// 77 and 128 + N.
constexpr int kLauncherFailed = 125;

[[noreturn]] void die(const char *what, int err = errno) {
  std::fprintf(stderr, "launcher: %s: %s\n", what, std::strerror(err));
  std::exit(kLauncherFailed);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: launcher [--record FILE] [--no-argv] MODE PROGRAM "
               "[ARG...]\nmodes: plain no-thread no-fork no-traceme no-exec "
               "no-wait no-clone observe main-read-succeeds "
               "reads-return-minus-one hold-thread-read wait-never-returns\n");
  std::exit(kLauncherFailed);
}

// How the supervised modes answer ptrace(PTRACE_PEEKUSER).
enum class Answer { none, main_thread, every_read };

// Which call a supervised mode holds back.
enum class Hold {
  none,
  thread_read,  // the thread's read goes through late
  wait,         // the wait never returns; the program is killed instead
};

struct Mode {
  const char *name;
  void (*rules)(scmp_filter_ctx);
  bool supervised;
  Answer answer;
  Hold hold = Hold::none;
};

// How long the hold-thread-read mode keeps the thread's read waiting: long
// enough that a main thread that does not wait for the thread's end reads
// first.
constexpr auto kThreadReadHeld = std::chrono::milliseconds(50);
// How long the thread's wait may wait for the child's PTRACE_TRACEME.
constexpr auto kWaitHeld = std::chrono::milliseconds(200);
// How long the wait-never-returns mode lets the program hang in its wait
// before it kills it with SIGKILL, as a test runner's timeout would.
constexpr auto kHungFor = std::chrono::milliseconds(100);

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

// A condition on argument `index` of a system call (libseccomp's SCMP_A*
// macros, which are C compound literals).
scmp_arg_cmp arg(unsigned index, scmp_compare op, scmp_datum_t a,
                 scmp_datum_t b = 0) {
  return scmp_arg_cmp{index, op, a, b};
}

void check(int rc, const char *what) {
  if (rc < 0) die(what, -rc);
}

void add(scmp_filter_ctx ctx, uint32_t action, const char *syscall,
         unsigned count = 0, scmp_arg_cmp cmp = {}) {
  int nr = seccomp_syscall_resolve_name(syscall);
  if (nr == __NR_SCMP_ERROR) die(syscall, ENOSYS);
  check(count ? seccomp_rule_add(ctx, action, nr, 1, cmp)
              : seccomp_rule_add(ctx, action, nr, 0),
        syscall);
}

// glibc creates threads with clone3 and falls back to clone with
// CLONE_THREAD only on ENOSYS: fail both, so pthread_create gets EAGAIN.
void no_thread(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(ENOSYS), "clone3");
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "clone", 1,
      arg(kArch.clone_flags, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
}

// fork is clone without CLONE_THREAD.
void no_fork(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "clone", 1,
      arg(kArch.clone_flags, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "fork");
  add(ctx, SCMP_ACT_ERRNO(EAGAIN), "vfork");
}

void no_traceme(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(EPERM), "ptrace", 1,
      arg(0, SCMP_CMP_EQ, PTRACE_TRACEME));
}

// The launcher starts the program with execveat, which stays allowed.
void no_exec(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(ENOENT), "execve");
}

void no_wait(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "wait4");
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "waitpid");
  add(ctx, SCMP_ACT_ERRNO(ECHILD), "waitid");
}

void no_clone(scmp_filter_ctx ctx) {
  for (const char *syscall : {"clone", "clone3", "fork", "vfork"}) {
    add(ctx, SCMP_ACT_KILL_PROCESS, syscall);
  }
}

void supervise(scmp_filter_ctx ctx) {
  add(ctx, SCMP_ACT_NOTIFY, "ptrace", 1, arg(0, SCMP_CMP_EQ, PTRACE_TRACEME));
  add(ctx, SCMP_ACT_NOTIFY, "ptrace", 1, arg(0, SCMP_CMP_EQ, PTRACE_PEEKUSER));
  for (const char *syscall :
       {"tkill", "wait4", "waitpid", "poll", "ppoll", "ppoll_time64"}) {
    add(ctx, SCMP_ACT_NOTIFY, syscall);
  }
}

void no_rules(scmp_filter_ctx) {}

const Mode kModes[] = {
    {"plain", no_rules, false, Answer::none},
    {"no-thread", no_thread, false, Answer::none},
    {"no-fork", no_fork, false, Answer::none},
    {"no-traceme", no_traceme, false, Answer::none},
    {"no-exec", no_exec, false, Answer::none},
    {"no-wait", no_wait, false, Answer::none},
    {"no-clone", no_clone, false, Answer::none},
    {"observe", supervise, true, Answer::none},
    {"main-read-succeeds", supervise, true, Answer::main_thread},
    {"reads-return-minus-one", supervise, true, Answer::every_read},
    {"hold-thread-read", supervise, true, Answer::main_thread,
     Hold::thread_read},
    {"wait-never-returns", supervise, true, Answer::none, Hold::wait},
};

// Passes fd over a unix socket.
void send_fd(int sock, int fd) {
  char data = 0;
  iovec iov = {&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  if (sendmsg(sock, &msg, 0) != 1) die("sendmsg");
}

int receive_fd(int sock) {
  char data;
  iovec iov = {&data, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, 0) != 1) die("recvmsg", errno ? errno : EPIPE);
  cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (!cmsg || cmsg->cmsg_type != SCM_RIGHTS) die("recvmsg", EBADMSG);
  int fd;
  std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

// In the forked launcher: load the filter, hand a supervised mode's
// notification descriptor to the parent, and exec the program.
[[noreturn]] void start_program(const Mode &mode, int sock, const char *path,
                                char **argv) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die("seccomp_init", ENOMEM);
  if (kArch.compat) {
    check(seccomp_arch_add(ctx, kArch.compat), "seccomp_arch_add");
  }
  mode.rules(ctx);
  check(seccomp_load(ctx), "seccomp_load");
  if (mode.supervised) {
    int fd = seccomp_notify_fd(ctx);
    if (fd < 0) die("seccomp_notify_fd", -fd);
    send_fd(sock, fd);
    close(fd);
  }
  close(sock);
  seccomp_release(ctx);
  // execveat, not execve: the no-exec mode denies execve to the program.
  syscall(SYS_execveat, AT_FDCWD, path, argv, environ, 0);
  die(path);
}

// A field of /proc/<tid>/status ("Tgid", "PPid"), or -1 when tid is gone.
pid_t status_field(pid_t tid, const char *field) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE *status = std::fopen(path, "r");
  if (!status) return -1;
  char line[256];
  pid_t value = -1;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = static_cast<pid_t>(std::atoi(line + length + 1));
      break;
    }
  }
  std::fclose(status);
  return value;
}

pid_t thread_group(pid_t tid) { return status_field(tid, "Tgid"); }

// Whether thread tid of process pid still runs: it is listed and has not
// begun to exit (PF_EXITING, the ninth field of its stat line; a thread
// that a join has seen end may still be listed while the kernel tears it
// down).
bool runs(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  FILE *stat = std::fopen(path, "r");
  if (!stat) return false;
  char line[1024];
  bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char *after_name = read ? std::strrchr(line, ')') : nullptr;
  unsigned long flags = 0;
  constexpr unsigned long kExiting = 0x4;
  return after_name &&
         std::sscanf(after_name + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) ==
             1 &&
         !(flags & kExiting);
}

using Clock = std::chrono::steady_clock;

// A call that the supervisor lets through later.
struct Held {
  uint64_t id;
  Clock::time_point until;
  std::string line;    // its record line, written as it goes through
  bool until_traced;   // goes through once the child asked for a trace
  bool kills = false;  // never goes through: the program is killed instead
};

struct Supervisor {
  const Mode &mode;
  pid_t program;
  pid_t traced = -1;  // the process that asked for PTRACE_TRACEME
  pid_t waiter = -1;  // the thread that waited for a child
  std::vector<Held> held;
  std::string record;

  std::string who(pid_t tid) const {
    if (tid == program) return "main";
    if (tid > 0 && thread_group(tid) == program) return "thread";
    if (tid > 0 && (tid == traced || status_field(tid, "PPid") == program)) {
      return "child";
    }
    return std::to_string(tid);
  }

  // Reads or writes `size` bytes at `address` in the caller.
  bool remote(const seccomp_notif &req, void *local, size_t size,
              uint64_t address, bool write) {
    iovec here = {local, size};
    iovec there = {reinterpret_cast<void *>(address), size};
    ssize_t done = write ? process_vm_writev(req.pid, &here, 1, &there, 1, 0)
                         : process_vm_readv(req.pid, &here, 1, &there, 1, 0);
    return done == static_cast<ssize_t>(size);
  }

  bool compat(const seccomp_notif &req) const {
    return kArch.compat && req.data.arch == kArch.compat;
  }

  // Writes the word that glibc's ptrace wrapper returns for a PEEK request;
  // it passes the word's address as the fourth system-call argument.
  bool write_word(const seccomp_notif &req, long word) {
    int32_t word32 = static_cast<int32_t>(word);
    return compat(req)
               ? remote(req, &word32, sizeof word32, req.data.args[3], true)
               : remote(req, &word, sizeof word, req.data.args[3], true);
  }

  // ppoll's timeout in ms, from the timespec at `address` (-1 for none):
  // two 32-bit fields for a 32-bit caller's ppoll, two 64-bit ones otherwise.
  std::string ppoll_timeout(const seccomp_notif &req, uint64_t address,
                            bool time64) {
    if (address == 0) return "-1";
    return compat(req) && !time64 ? timespec_ms<int32_t>(req, address)
                                  : timespec_ms<int64_t>(req, address);
  }

  template <typename Field>
  std::string timespec_ms(const seccomp_notif &req, uint64_t address) {
    Field ts[2];
    if (!remote(req, ts, sizeof ts, address, false)) return "?";
    return std::to_string(int64_t{ts[0]} * 1000 + ts[1] / 1000000);
  }

  // Decides on one notified call: fills resp, or returns false when the
  // call is held to go through later.
  bool handle(int fd, const seccomp_notif &req, seccomp_notif_resp &resp) {
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    char *name = seccomp_syscall_resolve_num_arch(req.data.arch, req.data.nr);
    std::string syscall = name ? name : "?";
    std::free(name);
    pid_t tid = static_cast<pid_t>(req.pid);
    const auto *args = req.data.args;
    auto number = [](uint64_t value) {
      return std::to_string(static_cast<int>(value));
    };

    if (syscall == "tkill") {
      record += "tkill " + who(static_cast<pid_t>(args[0])) + " " +
                number(args[1]) + "\n";
    } else if (syscall == "wait4" || syscall == "waitpid") {
      if (thread_group(tid) == program && tid != program) waiter = tid;
      char options[16];
      std::snprintf(options, sizeof options, "%#x",
                    static_cast<unsigned>(args[2]));
      std::string line = "wait " + who(tid) + " " +
                         who(static_cast<pid_t>(args[0])) + " " + options;
      if (mode.hold == Hold::wait) {
        held.push_back({req.id, Clock::now() + kHungFor, line, false, true});
        return false;
      }
      if (traced == -1) {
        held.push_back({req.id, Clock::now() + kWaitHeld, line, true});
        return false;
      }
      record += line + "\n";
    } else if (syscall == "poll") {
      record += "poll " + who(tid) + " " + number(args[1]) + " " +
                number(args[2]) + "\n";
    } else if (syscall == "ppoll" || syscall == "ppoll_time64") {
      record += "poll " + who(tid) + " " + number(args[1]) + " " +
                ppoll_timeout(req, args[2], syscall == "ppoll_time64") + "\n";
    } else if (args[0] == PTRACE_TRACEME) {
      if (thread_group(tid) != program) traced = tid;
      record += "traceme " + who(tid) + "\n";
    } else {
      record += "peek " + who(tid) + " " + std::to_string(args[2]);
      if (tid == program) {
        record += waiter == -1            ? " no-wait-yet"
                  : runs(program, waiter) ? " thread-alive"
                                          : " thread-gone";
      }
      record += "\n";
      if (mode.hold == Hold::thread_read && tid != program) {
        held.push_back({req.id, Clock::now() + kThreadReadHeld, "", false});
        return false;
      }
      bool answered = mode.answer == Answer::every_read ||
                      (mode.answer == Answer::main_thread && tid == program);
      long word = mode.answer == Answer::every_read ? -1 : 0;
      // Answer only while the call is still pending: the check after the
      // write guards against a recycled thread id.
      if (answered && write_word(req, word) &&
          seccomp_notify_id_valid(fd, req.id) == 0) {
        resp.flags = 0;
        resp.val = 0;
        resp.error = 0;
      }
    }
    return true;
  }

  // Lets through the held calls that are due; returns the ms until the next
  // one is (-1 for none).
  int release(int fd, seccomp_notif_resp &resp) {
    int next = -1;
    const auto now = Clock::now();
    for (auto it = held.begin(); it != held.end();) {
      if (now < it->until && !(it->until_traced && traced != -1)) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(it->until - now);
        int ms = static_cast<int>(left.count());
        next = next == -1 ? ms : std::min(next, ms);
        ++it;
        continue;
      }
      if (!it->line.empty()) record += it->line + "\n";
      if (it->kills) {
        kill(program, SIGKILL);
        it = held.erase(it);
        continue;
      }
      std::memset(&resp, 0, sizeof resp);
      resp.id = it->id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      seccomp_notify_respond(fd, &resp);  // fails if the caller died
      it = held.erase(it);
    }
    return next;
  }

  // Serves notifications until the program exits; returns its wait status.
  int serve(int fd) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
    if (pidfd < 0) die("pidfd_open");
    seccomp_notif *req;
    seccomp_notif_resp *resp;
    check(seccomp_notify_alloc(&req, &resp), "seccomp_notify_alloc");
    for (;;) {
      pollfd fds[] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      if (poll(fds, 2, release(fd, *resp)) < 0) {
        if (errno == EINTR) continue;
        die("poll");
      }
      if (fds[0].revents & POLLIN) {
        std::memset(req, 0, sizeof *req);
        if (seccomp_notify_receive(fd, req) == 0) {
          std::memset(resp, 0, sizeof *resp);
          // A caller that died meanwhile makes this fail; nothing to do.
          if (handle(fd, *req, *resp)) seccomp_notify_respond(fd, resp);
        }
      } else if (fds[1].revents) {
        break;
      }
    }
    seccomp_notify_free(req, resp);
    close(pidfd);
    int status;
    if (waitpid(program, &status, 0) < 0) die("waitpid");
    return status;
  }
};

// Kills and reaps what the program left behind. The launcher is a child
// subreaper, so the program's orphans are its children: a child orphaned
// before its PTRACE_TRACEME would otherwise be traced by init, stop at its
// exec for good and keep the test's pipes open.
void end_leftovers() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", getpid());
  for (;;) {
    FILE *children = std::fopen(path, "r");
    if (!children) return;
    int found = 0;
    for (pid_t pid; std::fscanf(children, "%d", &pid) == 1; ++found) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, __WALL);
    }
    std::fclose(children);
    if (found == 0) return;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *record_path = nullptr;
  bool no_argv = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
      record_path = argv[++i];
    } else if (std::strcmp(argv[i], "--no-argv") == 0) {
      no_argv = true;
    } else {
      usage();
    }
  }
  if (argc - i < 2) usage();
  const Mode *mode = nullptr;
  for (const Mode &m : kModes) {
    if (std::strcmp(m.name, argv[i]) == 0) mode = &m;
  }
  if (!mode) usage();
  const char *path = argv[i + 1];
  char *empty[] = {nullptr};
  char **program_argv = no_argv ? empty : argv + i + 1;

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("prctl");
  int socks[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
    die("socketpair");
  }
  pid_t program = fork();
  if (program < 0) die("fork");
  if (program == 0) {
    close(socks[0]);
    start_program(*mode, socks[1], path, program_argv);
  }
  close(socks[1]);

  int status;
  Supervisor supervisor{*mode, program, -1, -1, {}, {}};
  if (mode->supervised) {
    int fd = receive_fd(socks[0]);
    status = supervisor.serve(fd);
    close(fd);
  } else if (waitpid(program, &status, 0) < 0) {
    die("waitpid");
  }
  close(socks[0]);
  end_leftovers();

  if (record_path) {
    FILE *record = std::fopen(record_path, "w");
    if (!record || std::fputs(supervisor.record.c_str(), record) == EOF ||
        std::fclose(record) != 0) {
      die(record_path);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
