// The supervisor of the supervised modes: it receives the calls that the
// filter sends it (seccomp user notification), does for each what its row
// of the calls' table says, holds back the calls the mode holds, and, once
// the program has exited, sees what became of its child.

#include "supervisor.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "beyond.h"
#include "calls.h"
#include "common.h"
#include "elf_file.h"
#include "held.h"
#include "libraries.h"
#include "proc.h"
#include "remote.h"
#include "watched.h"

namespace {

// How long the child may take to end once the program has exited.
constexpr auto kChildEnds = milliseconds(5000);

struct LastCall {
  std::string syscall;
  uint64_t args[6] = {};
};

struct Supervisor {
  const Mode &mode;
  int fd;
  Watched watched;
  Libraries libraries;
  std::vector<Held> held;
  std::string record;
  bool exe_noted = false;
  // Where the program has its sanitizer runtime's code, and the C
  // library's, once each is mapped.
  std::vector<Span> runtime_code;
  std::vector<Span> library_code;
  bool allow_reexec = false;
  // Each thread's last notified call, by name and arguments.
  std::map<pid_t, LastCall> last_call;
};

// Whether path, as process pid names it (relative to its working
// directory, /proc/self its own), is the file `file`: a runtime re-execs
// by /proc/self/exe or by the name the program was started with.
bool same_file(pid_t pid, std::string path, const std::string &file) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (path.rfind("/proc/self/", 0) == 0) {
    path = dir + path.substr(std::strlen("/proc/self"));
  } else if (path.empty() || path[0] != '/') {
    path = dir + "/cwd/" + path;
  }
  struct stat a, b;
  return stat(path.c_str(), &a) == 0 && stat(file.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A program that re-executes itself at start-up, before it has started a
// thread or a process, as a sanitizer runtime does to fix its address
// space: part of its start-up, so the record starts over.
bool reexec_at_start(const Watched &w, const Call &call) {
  const bool execve = call.syscall == "execve";
  if ((!execve && call.syscall != "execveat") || call.tid != w.program ||
      w.first_thread || !w.children.empty() || w.traced != -1) {
    return false;
  }
  const uint64_t path = execve ? call.arg(0) : call.arg(1);
  return same_file(call.tid, remote_string(call.req, path), w.exe);
}

// The launcher's own calls until it starts the program with execveat, and
// the program's re-exec at start-up, go through unrecorded; at the first
// call after either exec, the program's executable and the libraries it
// needs are read. Returns whether `call` is one of those execs' calls.
bool start_up(Supervisor &s, const Call &call) {
  Watched &w = s.watched;
  if (!w.started) {
    w.started = call.tid == w.program && call.syscall == "execveat";
    if (w.started) w.note_start();
    return true;
  }
  if (!s.exe_noted && call.tid == w.program) {
    w.exe = exe_of(w.program);
    s.libraries = {};
    s.libraries.add_needed(w.exe);
    w.library.is_static = s.libraries.needed.empty();
    w.library.sanitized = s.libraries.sanitized();
    w.library.coverage = counts_coverage(ElfImage(w.exe));
    s.exe_noted = true;
  }
  if (!s.allow_reexec || !reexec_at_start(w, call)) return false;
  s.record =
      "reexec main\n" + reexec_state_lines(w.start, process_state(w.program));
  w.note_start();
  s.exe_noted = false;
  s.runtime_code.clear();
  s.library_code.clear();
  return true;
}

// Writes the word that glibc's ptrace wrapper returns for a PEEK request;
// it passes the word's address as the fourth system-call argument.
bool write_word(const seccomp_notif &req, long word) {
  int32_t word32 = static_cast<int32_t>(word);
  return word32_caller(req)
             ? remote_write(req, &word32, sizeof word32, req.data.args[3])
             : remote_write(req, &word, sizeof word, req.data.args[3]);
}

// Fills resp with the reply, while the call is still pending: the check
// after the word's write guards against a recycled thread id.
void answer(const Supervisor &s, const Call &call, const Reply &reply,
            seccomp_notif_resp &resp) {
  if (!reply.answered) return;
  if (reply.word && !write_word(call.req, *reply.word)) return;
  if (seccomp_notify_id_valid(s.fd, call.req.id) != 0) return;
  resp.flags = 0;
  resp.val = reply.error ? -1 : 0;
  resp.error = -reply.error;
}

// Whether a call is made straight from the program's sanitizer runtime's
// code (the caller's instruction pointer in the runtime's executable
// mapping): the runtime's own, with no line. Its calls through the C
// library are judged as the program's (kRuntime in beyond.cpp). The mapping
// is read once, as soon as the loader has made it, from the program's main
// thread; its child, a fork, has the same.
bool from_runtime(Supervisor &s, const Call &call) {
  if (!s.watched.library.sanitized) return false;
  if (s.runtime_code.empty()) {
    s.runtime_code = Libraries::runtime_code(s.watched.program);
    if (s.runtime_code.empty()) return false;
  }
  const uint64_t ip = call.req.data.instruction_pointer;
  return std::any_of(
      s.runtime_code.begin(), s.runtime_code.end(),
      [&](const Span &code) { return ip >= code.begin && ip < code.end; });
}

// Whether a call is made from the C library's code: the caller's
// instruction pointer in libc.so's executable mappings or in the vDSO (its
// system calls on i386). The mappings are read once the loader has mapped
// libc.so. A program's call of a wrapper (its own fstat, sbrk) is made from
// the same code as the library's own: what tells those apart is the phase
// (beyond.cpp). A static program holds the C library in its executable,
// with nothing in it that tells the library's code from the program's: every
// call counts as the library's there.
bool from_library(Supervisor &s, const Call &call) {
  if (s.watched.library.is_static) return true;
  if (s.library_code.empty()) {
    s.library_code = Libraries::library_code(s.watched.program);
  }
  const uint64_t ip = call.req.data.instruction_pointer;
  return std::any_of(
      s.library_code.begin(), s.library_code.end(),
      [&](const Span &code) { return ip >= code.begin && ip < code.end; });
}

void record_beyond(Supervisor &s, const Call &call, bool in_program) {
  if ((in_program || call.in_child) && !call.by_runtime) {
    add_line(&s.record, beyond_line(s.watched, s.libraries, call));
  }
}

// The file that PTRACE_LAUNCHER_CALLS names, or nullptr.
FILE *calls_file() {
  static FILE *file = [] {
    const char *path = std::getenv("PTRACE_LAUNCHER_CALLS");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}

// With PTRACE_LAUNCHER_CALLS naming a file, every call of the program and
// of its child before its exec is appended to it, as "TID NAME WHO
// ARGUMENTS", whether or not it has a line, " (runtime)" after a sanitizer
// runtime's own and " (outside libc)" after a call from other code than
// the C library's (the loader's, a static program's): how the C library's
// calls and their phases are measured.
void dump(Supervisor &s, const Call &call) {
  FILE *file = calls_file();
  if (!file || (!call.in_child && !s.watched.in_program(call.tid))) return;
  std::fprintf(file, "%d %s%s\n", call.tid,
               call_text(s.watched, s.libraries, call).c_str(),
               call.by_runtime   ? " (runtime)"
               : call.by_library ? ""
                                 : " (outside libc)");
  std::fflush(file);
}

// Decides on one notified call: fills resp, or returns false when the
// call is held to go through later.
bool handle(Supervisor &s, const seccomp_notif &req, seccomp_notif_resp &resp) {
  resp.id = req.id;
  resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  char *name = seccomp_syscall_resolve_num_arch(req.data.arch, req.data.nr);
  std::string syscall = name ? name : "";
  std::free(name);
  // A call that a signal cut short comes again as the kernel restarts it;
  // 32-bit ARM's 5.10 kernel notifies it with the number -1 then. Where
  // its notification waited, it is that thread's last call, with the same
  // arguments; else the filter let the first one through unnotified, and
  // lets this one through too, with no line (a call -1 does nothing).
  const auto last = s.last_call.find(req.pid);
  if (syscall.empty() && static_cast<int32_t>(req.data.nr) == -1) {
    if (last == s.last_call.end() ||
        !std::equal(std::begin(req.data.args), std::end(req.data.args),
                    std::begin(last->second.args))) {
      return true;
    }
    syscall = last->second.syscall;
  }
  if (syscall.empty()) syscall = "?" + std::to_string(req.data.nr);
  LastCall &noted = s.last_call[req.pid];
  noted.syscall = syscall;
  std::copy(std::begin(req.data.args), std::end(req.data.args),
            std::begin(noted.args));
  Call call{req, syscall, static_cast<pid_t>(req.pid)};
  if (start_up(s, call)) return true;

  Watched &w = s.watched;
  const Handled *row = handled(call.syscall);
  // A call with no row, or a row with no line, is judged beyond the steps.
  const bool beyond = !row || !row->line;
  call.by_runtime = from_runtime(s, call);
  // The runtime's own calls beyond the steps, hundreds a run, go through
  // without a look at /proc (unless every call is written down): they have
  // no line, and only its changes of main's mask matter (note_runtime).
  if (call.by_runtime && beyond && !calls_file()) {
    note_runtime(w, call);
    return true;
  }
  call.by_library = !call.by_runtime && from_library(s, call);
  // A line names its caller (a line beyond the steps too).
  w.note(call.tid);
  const bool in_program = w.in_program(call.tid);
  call.in_child = !in_program && w.child_before_exec(call.tid);
  // The phases of the C library's work follow its calls, not the runtime's.
  const auto note = [&](bool before) {
    if (!call.by_runtime) {
      note_library(w, s.libraries, call, before);
    } else if (before) {
      note_runtime(w, call);
    }
  };
  note(true);
  dump(s, call);
  if (row && row->update) row->update(w, call);
  const std::string line = beyond ? "" : row->line(w, call);
  if (beyond) record_beyond(s, call, in_program);
  note(false);
  if (!row) return true;
  const Delay delay = row->hold ? row->hold(s.mode, w, call) : Delay{};
  add_line(&s.record, delay.line_waits ? "" : line);
  if (delay.until != Until::now) {
    // A held call that the mode fails fails as it goes through (no held
    // call is answered with a word).
    const Reply reply = row->reply ? row->reply(s.mode, w, call) : Reply{};
    s.held.push_back({req.id, delay.until, Clock::now() + delay.after,
                      delay.line_waits ? line : "",
                      reply.answered ? reply.error : 0});
    return false;
  }
  if (row->reply) answer(s, call, row->reply(s.mode, w, call), resp);
  return true;
}

// Once the program has gone, its orphans are the launcher's (a child
// subreaper): collects each as it ends, with a line for each child.
// Returns false once none is left.
bool collect(const Watched &w, std::string *record,
             Clock::time_point deadline) {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
    if (pid < 0) return false;
    if (pid == 0) break;
    std::string who = w.children.count(pid) || pid == w.traced
                          ? "child"
                          : std::to_string(pid);
    if (WIFSTOPPED(status)) {
      // Orphaned before it asked to be traced, it is traced by the
      // launcher now: it would stay stopped for good.
      add_line(record, who + " stopped");
      kill(pid, SIGKILL);
    } else if (WIFEXITED(status)) {
      add_line(record, who + " exits " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      add_line(record, who + " killed " + std::to_string(WTERMSIG(status)));
    }
  }
  if (Clock::now() < deadline) return true;
  add_line(record, "child still running");
  return false;
}

// Receives one notification and answers it, unless it is held.
void receive(Supervisor &s, seccomp_notif *req, seccomp_notif_resp *resp) {
  std::memset(req, 0, sizeof *req);
  if (seccomp_notify_receive(s.fd, req) != 0) return;
  std::memset(resp, 0, sizeof *resp);
  // A caller that died meanwhile makes this fail; nothing to do.
  if (handle(s, *req, *resp)) seccomp_notify_respond(s.fd, resp);
}

int serve(Supervisor &s) {
  Watched &w = s.watched;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, w.program, 0));
  if (pidfd < 0) die("pidfd_open");
  seccomp_notif *req;
  seccomp_notif_resp *resp;
  check(seccomp_notify_alloc(&req, &resp), "seccomp_notify_alloc");
  int status = 0;
  Clock::time_point deadline;
  for (;;) {
    int timeout = release(&s.held, w, s.fd, resp, &s.record);
    if (w.program_gone) {
      if (!collect(w, &s.record, deadline)) break;
      timeout = timeout == -1 ? 5 : std::min(timeout, 5);
    }
    pollfd fds[] = {{s.fd, POLLIN, 0},
                    {w.program_gone ? -1 : pidfd, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents & POLLIN) receive(s, req, resp);
    if (!w.program_gone && fds[1].revents) {
      if (waitpid(w.program, &status, 0) < 0) die("waitpid");
      w.program_gone = true;
      deadline = Clock::now() + kChildEnds;
    }
  }
  seccomp_notify_free(req, resp);
  close(pidfd);
  return status;
}

}  // namespace

int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record, bool allow_reexec) {
  Supervisor supervisor{mode,  notify_fd, {}, {},           {}, {},
                        false, {},        {}, allow_reexec, {}};
  supervisor.watched.program = program;
  const int status = serve(supervisor);
  *record = supervisor.record;
  return status;
}
