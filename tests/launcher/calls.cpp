// The table of the calls the supervisor handles: the steps' calls, which
// touch the child or start a thread or process, the exits, and the join's
// wait (which has no line of its own: it is the C library's). Each row
// says what the call tells of the program, how its record line reads,
// whether the mode holds it back and whether the supervisor answers it.
// Lines are pure: whatever a call changes, its row's update does.

#include "calls.h"

#include <linux/futex.h>
#include <linux/sched.h>
#include <sys/ptrace.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "c_library.h"
#include "common.h"
#include "proc.h"
#include "remote.h"
#include "state.h"

extern char **environ;

namespace {

// How long the thread's wait may wait for the child's exec, and a thread's
// write for the child to settle, so that the record's order is always the
// same: released as soon as the child gets there, this bound is met only
// where it never does, and must outlast a slow child (five writes of a
// perror and an exit in an emulated guest beside other work).
constexpr auto kWaitHeld = milliseconds(2000);
// How long hold-thread-read keeps the thread's read, and hold-thread-exit
// the thread's exit: long enough that a main thread that does not wait for
// the thread's end reads first.
constexpr auto kThreadReadHeld = milliseconds(50);
constexpr auto kThreadExitHeld = milliseconds(200);
// How long join-times-out holds the join's wait for the thread to ask for
// its read: the whole of the thread's steps, under emulation too.
constexpr auto kJoinHeld = milliseconds(2000);
// How long wait-never-returns lets the program hang in its wait before it
// kills it with SIGKILL, as a test runner's timeout would.
constexpr auto kHungFor = milliseconds(100);

std::string number(uint64_t value) {
  return std::to_string(static_cast<int>(value));
}

std::string join(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &word : words)
    text += (text.empty() ? "" : " ") + word;
  return text;
}

pid_t pid_of(uint64_t arg) { return static_cast<pid_t>(arg); }

// The reply that fails a call with error number err.
Reply fail(int err) { return {true, err, std::nullopt}; }

// The process that pidfd `fd` of thread tid refers to.
pid_t pidfd_target(pid_t tid, uint64_t fd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", tid,
                static_cast<int>(fd));
  return proc_field(path, "Pid");
}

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

// ptrace requests by the names the record gives them.
const char *request_name(uint64_t request) {
  constexpr struct {
    uint64_t request;
    const char *name;
  } kNames[] = {
      {PTRACE_PEEKTEXT, "peektext"},
      {PTRACE_PEEKDATA, "peekdata"},
      {PTRACE_POKETEXT, "poketext"},
      {PTRACE_POKEDATA, "pokedata"},
      {PTRACE_POKEUSER, "pokeuser"},
      {PTRACE_CONT, "cont"},
      {PTRACE_KILL, "kill"},
      {PTRACE_SINGLESTEP, "singlestep"},
      {PTRACE_ATTACH, "attach"},
      {PTRACE_DETACH, "detach"},
      {PTRACE_SYSCALL, "syscall"},
      {PTRACE_SETOPTIONS, "setoptions"},
      {PTRACE_GETEVENTMSG, "geteventmsg"},
      {PTRACE_GETSIGINFO, "getsiginfo"},
      {PTRACE_GETREGSET, "getregset"},
      {PTRACE_SEIZE, "seize"},
      {PTRACE_INTERRUPT, "interrupt"},
      {PTRACE_LISTEN, "listen"},
  };
  for (const auto &known : kNames) {
    if (known.request == request) return known.name;
  }
  return nullptr;
}

// ptrace(REQUEST, PID, ADDR, DATA): PTRACE_TRACEME names the tracee, any
// other request its target.
void note_ptrace(Watched &w, const Call &c) {
  if (c.arg(0) != PTRACE_TRACEME) {
    w.note(pid_of(c.arg(1)));
    if (c.arg(0) == PTRACE_PEEKUSER && c.tid != w.program &&
        w.in_program(c.tid)) {
      w.thread_reading = true;
    }
  } else if (!w.in_program(c.tid)) {
    w.traced = c.tid;
  }
}

// "traceme WHO"; "peek WHO PID ADDR", and for the main thread whether the
// thread that waited for the child still runs; any other request as
// "ptrace WHO NAME PID ADDR DATA".
std::string ptrace_line(const Watched &w, const Call &c) {
  if (c.arg(0) == PTRACE_TRACEME) return "traceme " + w.who(c.tid);
  const std::string by = w.who(c.tid);
  const std::string target = w.who(pid_of(c.arg(1)));
  if (c.arg(0) == PTRACE_PEEKUSER) {
    std::string line =
        "peek " + by + " " + target + " " + std::to_string(c.arg(2));
    if (c.tid != w.program) return line;
    return line + (w.waiter == -1              ? " no-wait-yet"
                   : runs(w.program, w.waiter) ? " thread-alive"
                                               : " thread-gone");
  }
  const char *name = request_name(c.arg(0));
  return "ptrace " + by + " " + (name ? name : hex(c.arg(0))) + " " + target +
         " " + hex(c.arg(2)) + " " + hex(c.arg(3));
}

// hold-thread-read: any read but the main thread's goes through late;
// join-times-out: it never does (the thread is still running when the
// program ends, whatever the join made of it).
Delay hold_read(const Mode &m, const Watched &w, const Call &c) {
  if (c.arg(0) != PTRACE_PEEKUSER || c.tid == w.program) return {};
  if (m.hold == Hold::thread_read) return {Until::time, kThreadReadHeld};
  if (m.hold == Hold::join) return {Until::program_gone};
  return {};
}

// The child's trace request fails where the mode refuses it; a read is
// answered where the mode answers the caller's reads.
Reply answer_ptrace(const Mode &m, const Watched &w, const Call &c) {
  if (c.arg(0) == PTRACE_TRACEME && m.traceme_error && c.in_child) {
    return fail(m.traceme_error);
  }
  const Answer &a = m.answer;
  if (c.arg(0) != PTRACE_PEEKUSER || !(c.tid == w.program ? a.main : a.thread))
    return {};
  return a.error ? fail(a.error) : Reply{true, 0, a.word};
}

// pthread_join's wait: the main thread waits on a futex word until the
// thread's exit changes it (the join column of tests/tables/c-libraries).
// glibc waits on the word that holds the thread's id, which the kernel
// clears (FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, no deadline); musl on
// the thread's detach state, which the thread sets as it exits
// (FUTEX_WAIT_PRIVATE): main makes no other futex wait of its own while
// the thread lives.
bool waits_for_thread_end(const Watched &w, const Call &c) {
  const uint64_t op = c.arg(1) & FUTEX_CMD_MASK;
  if (c.tid != w.program || c.in_child || c.by_runtime ||
      (op != FUTEX_WAIT && op != FUTEX_WAIT_BITSET)) {
    return false;
  }
  if (!c_library().join_on_tid) return task_dirs(w.program).size() > 1;
  const pid_t tid = pid_of(c.arg(2));
  return tid != w.program && w.in_program(tid);
}

// join-times-out: the join waits until the thread has done all but its
// read (held for good by hold_read), so that it waits for a running thread
// and the record is always the same; then its wait fails. A thread whose
// read a policy around the run refused (the launcher never sees it) reports
// that and ends the program: the join is not answered then.
Delay hold_join(const Mode &m, const Watched &w, const Call &c) {
  if (m.hold == Hold::join && !w.thread_reading && waits_for_thread_end(w, c)) {
    return {Until::thread_reads, kJoinHeld};
  }
  return {};
}
Reply fail_join(const Mode &m, const Watched &w, const Call &c) {
  if (m.join_error && waits_for_thread_end(w, c)) return fail(m.join_error);
  return {};
}

// A signal as each call passes it: the record's name for the call, the
// target, and the signal.
struct Signal {
  const char *name;
  pid_t target;
  uint64_t signal;
};
Signal kill_of(const Call &c) { return {"kill", pid_of(c.arg(0)), c.arg(1)}; }
Signal tkill_of(const Call &c) { return {"tkill", pid_of(c.arg(0)), c.arg(1)}; }
Signal tgkill_of(const Call &c) {
  return {"tgkill", pid_of(c.arg(1)), c.arg(2)};
}
Signal sigqueue_of(const Call &c) {
  return {"sigqueue", pid_of(c.arg(0)), c.arg(1)};
}
Signal tgsigqueue_of(const Call &c) {
  return {"tgsigqueue", pid_of(c.arg(1)), c.arg(2)};
}
Signal pidfd_signal_of(const Call &c) {
  return {"pidfd_send_signal", pidfd_target(c.tid, c.arg(0)), c.arg(1)};
}

template <Signal (*of)(const Call &)>
void note_signal(Watched &w, const Call &c) {
  w.note(of(c).target);
}

// A signal sent to anything outside the program: "CALL WHO TARGET SIGNAL".
template <Signal (*of)(const Call &)>
std::string signal_line(const Watched &w, const Call &c) {
  const Signal s = of(c);
  if (w.in_program(s.target)) return "";
  return std::string(s.name) + " " + w.who(c.tid) + " " + w.who(s.target) +
         " " + number(s.signal);
}

// The thread that waits, whose state the main thread's read names.
void note_waiter(Watched &w, const Call &c) {
  if (c.tid != w.program && w.in_program(c.tid)) w.waiter = c.tid;
}

void note_wait(Watched &w, const Call &c) {
  note_waiter(w, c);
  w.note(pid_of(c.arg(0)));
}

// wait4 (or waitpid) for a process, "any" child, or a process "group":
// "wait WHO TARGET OPTIONS", OPTIONS in hex.
std::string wait_line(const Watched &w, const Call &c) {
  const pid_t pid = pid_of(c.arg(0));
  const std::string target = pid == -1  ? "any"
                             : pid == 0 ? "group"
                             : pid < -1 ? "group" + std::to_string(-pid)
                                        : w.who(pid);
  return "wait " + w.who(c.tid) + " " + target + " " +
         hex(c.arg(2) & 0xffffffff);
}

// waitid(IDTYPE, ID, ...): the process it names by P_PID or P_PIDFD.
constexpr uint64_t kAll = 0, kPid = 1, kPidfd = 3;
bool names_process(const Call &c) {
  return c.arg(0) == kPid || c.arg(0) == kPidfd;
}
pid_t waitid_process(const Call &c) {
  return c.arg(0) == kPid ? pid_of(c.arg(1)) : pidfd_target(c.tid, c.arg(1));
}

void note_waitid(Watched &w, const Call &c) {
  note_waiter(w, c);
  if (names_process(c)) w.note(waitid_process(c));
}

// "waitid WHO TARGET OPTIONS".
std::string waitid_line(const Watched &w, const Call &c) {
  const std::string target = c.arg(0) == kAll   ? "any"
                             : names_process(c) ? w.who(waitid_process(c))
                                                : "group";
  return "waitid " + w.who(c.tid) + " " + target + " " +
         hex(c.arg(3) & 0xffffffff);
}

// The thread's wait goes through only once the child has asked to exec (or
// ended), so that its line follows the exec's; wait-never-returns keeps it
// until the program is killed.
Delay hold_wait(const Mode &m, const Watched &w, const Call &) {
  if (m.hold == Hold::wait) return {Until::never, kHungFor, true};
  if (!w.exec_seen) return {Until::exec_seen, kWaitHeld, true};
  return {};
}

// The flags of a new thread or process, as each call passes them.
uint64_t clone_flags(const Call &c) { return c.arg(kArch.clone_flags); }
uint64_t clone3_flags(const Call &c) {
  uint64_t flags = 0;
  remote_read(c.req, &flags, sizeof flags, c.arg(0));
  return flags;
}
uint64_t fork_flags(const Call &) { return 0; }
uint64_t vfork_flags(const Call &) { return CLONE_VFORK; }

// Whether the main thread is starting a sanitizer runtime's own thread
// (TSan's), which is neither the program's step nor a line.
bool runtime_starts_thread(const Watched &w) {
  const auto doing = w.library.doing.find(w.program);
  return doing != w.library.doing.end() &&
         doing->second == Doing::runtime_thread;
}

// The main thread's first thread is the program's step.
template <uint64_t (*flags)(const Call &)>
void note_new_task(Watched &w, const Call &c) {
  if ((flags(c) & CLONE_THREAD) && c.tid == w.program && !w.first_thread &&
      !runtime_starts_thread(w)) {
    w.first_thread = c.req.id;
  }
}

// A new process: "fork WHO", or "vfork WHO" when the caller waits for it to
// exec or exit. The main thread's first thread has no line; any other
// reads "thread WHO FLAGS".
template <uint64_t (*flags)(const Call &)>
std::string new_task_line(const Watched &w, const Call &c) {
  const uint64_t f = flags(c);
  if (f & CLONE_THREAD) {
    if (c.req.id == w.first_thread ||
        (c.tid == w.program && runtime_starts_thread(w))) {
      return "";
    }
    return "thread " + w.who(c.tid) + " " + hex(f);
  }
  return std::string(f & CLONE_VFORK ? "vfork " : "fork ") + w.who(c.tid);
}

// A child that asks to exec, or ends without, lets the thread's wait go on.
void note_exec_seen(Watched &w, const Call &c) {
  if (!w.in_program(c.tid)) w.exec_seen = true;
}

// "exec WHO PATH [ARGV] ENV": ENV is own-env when the environment passed
// is the program's own, empty-env or other-env otherwise. The child's exec
// is followed by a line for each difference between the state it would
// start /bin/true with and the program's own. execve(path, argv, envp) and
// execveat(dirfd, path, argv, envp, flags) differ in where PATH is.
template <unsigned kPath>
std::string exec_line(const Watched &w, const Call &c) {
  std::vector<std::string> own;
  for (char **var = environ; *var; ++var) own.push_back(*var);
  std::vector<std::string> env = remote_vector(c.req, c.arg(kPath + 2));
  const char *kind = env == own    ? "own-env"
                     : env.empty() ? "empty-env"
                                   : "other-env";
  std::string line = "exec " + w.who(c.tid) + " " +
                     remote_string(c.req, c.arg(kPath)) + " [" +
                     join(remote_vector(c.req, c.arg(kPath + 1))) + "] " + kind;
  if (c.in_child) {
    std::string state = state_lines(w.start, process_state(c.tid));
    if (!state.empty()) {
      state.pop_back();  // add_line ends the last line
      line += '\n';
      line += state;
    }
  }
  return line;
}

// The no-exec modes fail the child's exec.
Reply refuse_exec(const Mode &m, const Watched &, const Call &c) {
  if (c.in_child && m.exec_error) return fail(m.exec_error);
  return {};
}

// pause-interrupted: the main thread's pause fails, setting its errno.
Reply interrupt_pause(const Mode &m, const Watched &w, const Call &c) {
  if (m.pause_error && c.tid == w.program) return fail(m.pause_error);
  return {};
}

// "poll WHO NFDS TIMEOUT", TIMEOUT in ms (-1: none).
std::string poll_line(const Watched &w, const Call &c) {
  return "poll " + w.who(c.tid) + " " + number(c.arg(1)) + " " +
         number(c.arg(2));
}

// ppoll's timeout is a timespec, of 64-bit fields in ppoll_time64.
template <bool kTime64>
std::string ppoll_line(const Watched &w, const Call &c) {
  std::string timeout = "-1";
  if (c.arg(2) != 0) {
    const auto ms = remote_timespec_ms(c.req, c.arg(2), kTime64);
    timeout = ms ? std::to_string(*ms) : "?";
  }
  return "poll " + w.who(c.tid) + " " + number(c.arg(1)) + " " + timeout;
}

// A write as the record shows it: the stream and the bytes in quotes, with
// a backslash before a quote or a backslash, \n, \t, \r and \xNN for any
// other byte outside printable ASCII; an empty write is "".
constexpr size_t kShownBytes = 4096;
std::string quoted(const std::string &bytes) {
  std::string text = "\"";
  for (unsigned char byte : bytes) {
    if (byte == '"' || byte == '\\') {
      text += '\\';
      text += static_cast<char>(byte);
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\t') {
      text += "\\t";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex_byte[5];
      std::snprintf(hex_byte, sizeof hex_byte, "\\x%02x", byte);
      text += hex_byte;
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text + "\"";
}

// The bytes of a write of `size` bytes at `address`, " +N" after the quotes
// for the N bytes beyond the shown ones.
std::string written(const Call &c, uint64_t address, uint64_t size) {
  const std::string bytes =
      remote_bytes(c.req, address, std::min<uint64_t>(size, kShownBytes));
  std::string text = quoted(bytes);
  if (size > bytes.size()) text += " +" + std::to_string(size - bytes.size());
  return text;
}

// The bytes that writev's iovecs gather, as one write.
std::string gathered(const Call &c, uint64_t iov, uint64_t count) {
  const bool word32 = word32_caller(c.req);
  std::string bytes;
  uint64_t beyond = 0;
  for (uint64_t i = 0; i < count && i < 1024; ++i) {
    uint64_t base = 0, length = 0;
    if (word32) {
      uint32_t pair[2];
      if (!remote_read(c.req, pair, sizeof pair, iov + i * sizeof pair)) break;
      base = pair[0];
      length = pair[1];
    } else {
      uint64_t pair[2];
      if (!remote_read(c.req, pair, sizeof pair, iov + i * sizeof pair)) break;
      base = pair[0];
      length = pair[1];
    }
    const uint64_t room = kShownBytes - std::min(kShownBytes, bytes.size());
    const std::string piece =
        remote_bytes(c.req, base, std::min<uint64_t>(length, room));
    bytes += piece;
    beyond += length - piece.size();
  }
  std::string text = quoted(bytes);
  if (beyond) text += " +" + std::to_string(beyond);
  return text;
}

// What a program thread or the child before its exec writes: "write WHO
// STREAM BYTES" (writev as write), "pwrite64 WHO STREAM OFFSET BYTES".
// /bin/true's own writes have no line.
template <bool kVector, bool kAt>
std::string write_line(const Watched &w, const Call &c) {
  if (!w.in_program(c.tid) && !c.in_child) return "";
  const std::string stream = w.stream(c.tid, static_cast<int>(c.arg(0)));
  // A sanitizer runtime's own code writes files of its own (TSan's copy of
  // read-only memory), which have no line, as its other calls have none.
  if (c.by_runtime && stream != "1" && stream != "2") return "";
  // Nor do gcov's count files, which a build with line coverage writes at
  // exit, nor its complaint where it cannot (its other calls: beyond.cpp).
  if (w.library.coverage &&
      (stream.ends_with(".gcda") ||
       (!kVector && !kAt &&
        written(c, c.arg(1), c.arg(2)).starts_with("\"profiling:")))) {
    return "";
  }
  if (kAt) {
    return std::string(kVector ? "pwritev " : "pwrite64 ") + w.who(c.tid) +
           " " + stream + " " + std::to_string(c.arg(3)) + " " +
           (kVector ? gathered(c, c.arg(1), c.arg(2))
                    : written(c, c.arg(1), c.arg(2)));
  }
  return "write " + w.who(c.tid) + " " + stream + " " +
         (kVector ? gathered(c, c.arg(1), c.arg(2))
                  : written(c, c.arg(1), c.arg(2)));
}

// A thread but main that writes to stderr reports its failure, and ends
// the program (join-times-out then answers main's join no more).
void note_report(Watched &w, const Call &c) {
  if (c.tid != w.program && w.in_program(c.tid) &&
      w.stream(c.tid, static_cast<int>(c.arg(0))) == "2") {
    w.thread_reported = true;
  }
}

// A program thread's write goes through only once its child is past its
// exec or has ended, so that the child's own writes and steps come first,
// whoever the scheduler runs.
Delay hold_write(const Mode &, const Watched &w, const Call &c) {
  if (w.in_program(c.tid) && w.child_starting()) {
    return {Until::child_settled, kWaitHeld, true};
  }
  return {};
}

// The signals a thread leaves blocked as it ends (before the library
// blocks them all in a thread that returns), where they differ from those
// the program started with: "state WHO blocked MASK (program: MASK)",
// as the child's state lines read.
std::string mask_line(const Watched &w, const Call &c) {
  if (!w.in_program(c.tid) && !c.in_child) return "";
  const auto left = w.library.left_mask.find(c.tid);
  const std::string blocked =
      left != w.library.left_mask.end()
          ? left->second
          : proc_field_text("/proc/" + std::to_string(c.tid) + "/status",
                            "SigBlk");
  const std::string start = w.start.empty() ? "" : w.start.front().second;
  if (blocked.empty() || blocked == start) return "";
  return "state " + w.who(c.tid) + " blocked " + blocked +
         " (program: " + start + ")";
}

// hold-thread-exit: a thread's exit goes through late.
Delay hold_exit(const Mode &m, const Watched &w, const Call &c) {
  if (m.hold == Hold::thread_exit && c.tid != w.program &&
      w.in_program(c.tid)) {
    return {Until::time, kThreadExitHeld};
  }
  return {};
}

// The child's /bin/true ends only once the program has: whether it exits
// or is killed then is the program's doing, not a race.
Delay hold_exit_group(const Mode &, const Watched &w, const Call &c) {
  if (!w.program_gone && !w.in_program(c.tid) &&
      exe_of(c.tid) != exe_of(w.program)) {
    return {Until::program_gone};
  }
  return {};
}

// Names the native ABI lacks (waitpid, ppoll_time64 on x86-64) are the
// 32-bit ABI's. A row with no line (a futex) is a call beyond the steps,
// judged as the others are (beyond.cpp).
// clang-format off
const Handled kHandled[] = {
  // syscall            update                          line                              hold             reply
  {"ptrace",            note_ptrace,                    ptrace_line,                      hold_read,       answer_ptrace},
  {"kill",              note_signal<kill_of>,           signal_line<kill_of>,             nullptr,         nullptr},
  {"tkill",             note_signal<tkill_of>,          signal_line<tkill_of>,            nullptr,         nullptr},
  {"tgkill",            note_signal<tgkill_of>,         signal_line<tgkill_of>,           nullptr,         nullptr},
  {"rt_sigqueueinfo",   note_signal<sigqueue_of>,       signal_line<sigqueue_of>,         nullptr,         nullptr},
  {"rt_tgsigqueueinfo", note_signal<tgsigqueue_of>,     signal_line<tgsigqueue_of>,       nullptr,         nullptr},
  {"pidfd_send_signal", note_signal<pidfd_signal_of>,   signal_line<pidfd_signal_of>,     nullptr,         nullptr},
  {"wait4",             note_wait,                      wait_line,                        hold_wait,       nullptr},
  {"waitpid",           note_wait,                      wait_line,                        hold_wait,       nullptr},
  {"waitid",            note_waitid,                    waitid_line,                      hold_wait,       nullptr},
  {"clone",             note_new_task<clone_flags>,     new_task_line<clone_flags>,       nullptr,         nullptr},
  {"clone3",            note_new_task<clone3_flags>,    new_task_line<clone3_flags>,      nullptr,         nullptr},
  {"fork",              nullptr,                        new_task_line<fork_flags>,        nullptr,         nullptr},
  {"vfork",             nullptr,                        new_task_line<vfork_flags>,       nullptr,         nullptr},
  {"execve",            note_exec_seen,                 exec_line<0>,                     nullptr,         refuse_exec},
  {"execveat",          note_exec_seen,                 exec_line<1>,                     nullptr,         refuse_exec},
  {"poll",              nullptr,                        poll_line,                        nullptr,         interrupt_pause},
  {"ppoll",             nullptr,                        ppoll_line<false>,                nullptr,         interrupt_pause},
  {"ppoll_time64",      nullptr,                        ppoll_line<true>,                 nullptr,         interrupt_pause},
  {"write",             note_report,                    write_line<false, false>,         hold_write,      nullptr},
  {"writev",            note_report,                    write_line<true, false>,          hold_write,      nullptr},
  {"pwrite64",          note_report,                    write_line<false, true>,          hold_write,      nullptr},
  {"pwritev",           note_report,                    write_line<true, true>,           hold_write,      nullptr},
  {"pwritev2",          note_report,                    write_line<true, true>,           hold_write,      nullptr},
  {"exit",              nullptr,                        mask_line,                        hold_exit,       nullptr},
  {"exit_group",        note_exec_seen,                 mask_line,                        hold_exit_group, nullptr},
  {"futex",             nullptr,                        nullptr,                          hold_join,       fail_join},
  {"futex_time64",      nullptr,                        nullptr,                          hold_join,       fail_join},
};
// clang-format on

}  // namespace

const Handled *handled(const std::string &syscall) {
  for (const Handled &row : kHandled) {
    if (syscall == row.syscall) return &row;
  }
  return nullptr;
}
