// The record of the program's steps: one line for each call that touches
// the child or starts a thread or process, in one table of how each call's
// line reads.

#include <linux/sched.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher.h"

extern char **environ;

bool Watched::in_program(pid_t tid) const {
  return tid == program || (tid > 0 && status_field(tid, "Tgid") == program);
}

std::string Watched::who(pid_t tid) {
  if (tid == program) return "main";
  if (tid > 0 && status_field(tid, "Tgid") == program) return "thread";
  if (tid > 0 && (tid == traced || children.count(tid) ||
                  status_field(tid, "PPid") == program)) {
    children.insert(tid);
    return "child";
  }
  return std::to_string(tid);
}

namespace {

// Whether thread tid of process pid still runs: it is listed and has not
// begun to exit (PF_EXITING, the ninth field of its stat line; a thread
// that a join has seen end may still be listed while the kernel tears it
// down).
bool runs(pid_t pid, pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
  const std::string fields = stat_fields(path);
  unsigned long flags = 0;
  constexpr unsigned long kExiting = 0x4;
  return std::sscanf(fields.c_str(), "%*c %*d %*d %*d %*d %*d %lu", &flags) ==
             1 &&
         !(flags & kExiting);
}

std::string number(uint64_t value) {
  return std::to_string(static_cast<int>(value));
}

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#llx",
                static_cast<unsigned long long>(value));
  return text;
}

// The process that pidfd `fd` of thread tid refers to.
pid_t pidfd_target(pid_t tid, uint64_t fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", tid,
                static_cast<int>(fd));
  return proc_field(path, "Pid");
}

}  // namespace

namespace {

std::string join(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

// ptrace requests by the names the record gives them.
const char *request_name(uint64_t request) {
  switch (request) {
    case PTRACE_PEEKTEXT:
      return "peektext";
    case PTRACE_PEEKDATA:
      return "peekdata";
    case PTRACE_POKETEXT:
      return "poketext";
    case PTRACE_POKEDATA:
      return "pokedata";
    case PTRACE_POKEUSER:
      return "pokeuser";
    case PTRACE_CONT:
      return "cont";
    case PTRACE_KILL:
      return "kill";
    case PTRACE_SINGLESTEP:
      return "singlestep";
    case PTRACE_ATTACH:
      return "attach";
    case PTRACE_DETACH:
      return "detach";
    case PTRACE_SYSCALL:
      return "syscall";
    case PTRACE_SETOPTIONS:
      return "setoptions";
    case PTRACE_GETEVENTMSG:
      return "geteventmsg";
    case PTRACE_GETSIGINFO:
      return "getsiginfo";
    case PTRACE_GETREGSET:
      return "getregset";
    case PTRACE_SEIZE:
      return "seize";
    case PTRACE_INTERRUPT:
      return "interrupt";
    case PTRACE_LISTEN:
      return "listen";
    default:
      return nullptr;
  }
}

// ptrace(REQUEST, PID, ADDR, DATA): "traceme WHO"; "peek WHO PID ADDR", and
// for the main thread whether the thread that waited for the child still
// runs; any other request as "ptrace WHO NAME PID ADDR DATA".
std::string ptrace_line(Watched &w, const Call &c) {
  const auto *args = c.req.data.args;
  if (args[0] == PTRACE_TRACEME) {
    if (!w.in_program(c.tid)) w.traced = c.tid;
    return "traceme " + w.who(c.tid);
  }
  const std::string by = w.who(c.tid);
  const std::string target = w.who(static_cast<pid_t>(args[1]));
  if (args[0] == PTRACE_PEEKUSER) {
    std::string line =
        "peek " + by + " " + target + " " + std::to_string(args[2]);
    if (c.tid != w.program) return line;
    return line + (w.waiter == -1              ? " no-wait-yet"
                   : runs(w.program, w.waiter) ? " thread-alive"
                                               : " thread-gone");
  }
  const char *name = request_name(args[0]);
  return "ptrace " + by + " " + (name ? name : hex(args[0])) + " " + target +
         " " + hex(args[2]) + " " + hex(args[3]);
}

// A signal sent to anything outside the program: "CALL WHO TARGET SIGNAL".
std::string signal_line(const char *call, Watched &w, const Call &c,
                        uint64_t target, uint64_t signal) {
  pid_t pid = static_cast<pid_t>(target);
  if (w.in_program(pid)) return "";
  return std::string(call) + " " + w.who(c.tid) + " " + w.who(pid) + " " +
         number(signal);
}

std::string kill_line(Watched &w, const Call &c) {
  return signal_line("kill", w, c, c.req.data.args[0], c.req.data.args[1]);
}
std::string tkill_line(Watched &w, const Call &c) {
  return signal_line("tkill", w, c, c.req.data.args[0], c.req.data.args[1]);
}
std::string tgkill_line(Watched &w, const Call &c) {
  return signal_line("tgkill", w, c, c.req.data.args[1], c.req.data.args[2]);
}
std::string sigqueue_line(Watched &w, const Call &c) {
  return signal_line("sigqueue", w, c, c.req.data.args[0], c.req.data.args[1]);
}
std::string tgsigqueue_line(Watched &w, const Call &c) {
  return signal_line("tgsigqueue", w, c, c.req.data.args[1],
                     c.req.data.args[2]);
}
std::string pidfd_signal_line(Watched &w, const Call &c) {
  return signal_line("pidfd_send_signal", w, c,
                     pidfd_target(c.tid, c.req.data.args[0]),
                     c.req.data.args[1]);
}

// Whom a wait is for: a process, "any" child, or a process "group".
std::string wait_target(Watched &w, pid_t pid) {
  if (pid == -1) return "any";
  if (pid == 0) return "group";
  if (pid < -1) return "group" + std::to_string(-pid);
  return w.who(pid);
}

void note_waiter(Watched &w, const Call &c) {
  if (c.tid != w.program && w.in_program(c.tid)) w.waiter = c.tid;
}

// wait4 (or waitpid): "wait WHO TARGET OPTIONS", OPTIONS in hex.
std::string wait_line(Watched &w, const Call &c) {
  note_waiter(w, c);
  const auto *args = c.req.data.args;
  return "wait " + w.who(c.tid) + " " +
         wait_target(w, static_cast<pid_t>(args[0])) + " " +
         hex(args[2] & 0xffffffff);
}

// waitid(IDTYPE, ID, ...): "waitid WHO TARGET OPTIONS".
std::string waitid_line(Watched &w, const Call &c) {
  note_waiter(w, c);
  const auto *args = c.req.data.args;
  constexpr uint64_t kAll = 0, kPid = 1, kPidfd = 3;
  std::string target = args[0] == kAll     ? "any"
                       : args[0] == kPid   ? w.who(static_cast<pid_t>(args[1]))
                       : args[0] == kPidfd ? w.who(pidfd_target(c.tid, args[1]))
                                           : "group";
  return "waitid " + w.who(c.tid) + " " + target + " " +
         hex(args[3] & 0xffffffff);
}

// A new process: "fork WHO", or "vfork WHO" when the caller waits for it to
// exec or exit.
// The main thread's first thread is the program's step and has no line;
// any other reads "thread WHO FLAGS".
std::string new_process_line(Watched &w, const Call &c, uint64_t flags) {
  if (flags & CLONE_THREAD) {
    if (c.tid == w.program && !w.thread_started) {
      w.thread_started = true;
      return "";
    }
    return "thread " + w.who(c.tid) + " " + hex(flags);
  }
  return std::string(flags & CLONE_VFORK ? "vfork " : "fork ") + w.who(c.tid);
}

std::string clone_line(Watched &w, const Call &c) {
  return new_process_line(w, c, c.req.data.args[kArch.clone_flags]);
}
std::string clone3_line(Watched &w, const Call &c) {
  uint64_t flags = 0;
  remote_read(c.req, &flags, sizeof flags, c.req.data.args[0]);
  return new_process_line(w, c, flags);
}
std::string fork_line(Watched &w, const Call &c) {
  return new_process_line(w, c, 0);
}
std::string vfork_line(Watched &w, const Call &c) {
  return new_process_line(w, c, CLONE_VFORK);
}

// "exec WHO PATH [ARGV] ENV": ENV is own-env when the environment passed
// is the program's own, empty-env or other-env otherwise.
std::string exec(Watched &w, const Call &c, uint64_t path, uint64_t argv,
                 uint64_t envp) {
  if (!w.in_program(c.tid)) w.exec_seen = true;
  std::vector<std::string> own;
  for (char **var = environ; *var; ++var) own.push_back(*var);
  std::vector<std::string> env = remote_vector(c.req, envp);
  const char *kind = env == own    ? "own-env"
                     : env.empty() ? "empty-env"
                                   : "other-env";
  return "exec " + w.who(c.tid) + " " + remote_string(c.req, path) + " [" +
         join(remote_vector(c.req, argv)) + "] " + kind;
}

std::string execve_line(Watched &w, const Call &c) {
  const auto *args = c.req.data.args;
  return exec(w, c, args[0], args[1], args[2]);
}
std::string execveat_line(Watched &w, const Call &c) {
  const auto *args = c.req.data.args;
  return exec(w, c, args[1], args[2], args[3]);
}

// "poll WHO NFDS TIMEOUT", TIMEOUT in ms (-1: none).
std::string poll_line(Watched &w, const Call &c) {
  const auto *args = c.req.data.args;
  return "poll " + w.who(c.tid) + " " + number(args[1]) + " " + number(args[2]);
}

template <typename Field>
std::string timespec_ms(const seccomp_notif &req, uint64_t address) {
  Field ts[2];
  if (!remote_read(req, ts, sizeof ts, address)) return "?";
  return std::to_string(int64_t{ts[0]} * 1000 + ts[1] / 1000000);
}

// ppoll's timeout is a timespec: two 32-bit fields for a 32-bit caller's
// ppoll, two 64-bit ones for ppoll_time64 and 64-bit callers.
std::string ppoll(Watched &w, const Call &c, bool time64) {
  const auto *args = c.req.data.args;
  std::string timeout = args[2] == 0 ? "-1"
                        : word32_caller(c.req) && !time64
                            ? timespec_ms<int32_t>(c.req, args[2])
                            : timespec_ms<int64_t>(c.req, args[2]);
  return "poll " + w.who(c.tid) + " " + number(args[1]) + " " + timeout;
}
std::string ppoll_line(Watched &w, const Call &c) { return ppoll(w, c, false); }
std::string ppoll_time64_line(Watched &w, const Call &c) {
  return ppoll(w, c, true);
}

using Line = std::string (*)(Watched &, const Call &);
struct Recorded {
  const char *syscall;
  Line line;
};

// Every call the record sees, and how its line reads. Names the native ABI
// lacks (waitpid, ppoll_time64 on x86-64) are the 32-bit ABI's.
// clang-format off
const Recorded kRecorded[] = {
  {"ptrace",            ptrace_line},
  {"kill",              kill_line},
  {"tkill",             tkill_line},
  {"tgkill",            tgkill_line},
  {"rt_sigqueueinfo",   sigqueue_line},
  {"rt_tgsigqueueinfo", tgsigqueue_line},
  {"pidfd_send_signal", pidfd_signal_line},
  {"wait4",             wait_line},
  {"waitpid",           wait_line},
  {"waitid",            waitid_line},
  {"clone",             clone_line},
  {"clone3",            clone3_line},
  {"fork",              fork_line},
  {"vfork",             vfork_line},
  {"execve",            execve_line},
  {"execveat",          execveat_line},
  {"poll",              poll_line},
  {"ppoll",             ppoll_line},
  {"ppoll_time64",      ppoll_time64_line},
};
// clang-format on

}  // namespace

const std::vector<const char *> &recorded_syscalls() {
  static const std::vector<const char *> names = [] {
    std::vector<const char *> list;
    for (const Recorded &recorded : kRecorded) list.push_back(recorded.syscall);
    return list;
  }();
  return names;
}

std::string record_line(Watched &watched, const Call &call) {
  for (const Recorded &recorded : kRecorded) {
    if (call.syscall == recorded.syscall) return recorded.line(watched, call);
  }
  return "";
}
