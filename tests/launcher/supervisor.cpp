// The supervisor of the supervised modes: it receives the calls that the
// filter sends it (seccomp user notification), records them, answers the
// reads the mode answers, holds back the calls the mode holds, and, once the
// program has exited, sees what became of its child.

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "launcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the thread's wait may wait for the child's exec, so that the
// record's order is always the same.
constexpr auto kWaitHeld = milliseconds(200);
// How long hold-thread-read keeps the thread's read, and hold-thread-exit
// the thread's exit: long enough that a main thread that does not wait for
// the thread's end reads first.
constexpr auto kThreadReadHeld = milliseconds(50);
constexpr auto kThreadExitHeld = milliseconds(200);
// How long wait-never-returns lets the program hang in its wait before it
// kills it with SIGKILL, as a test runner's timeout would.
constexpr auto kHungFor = milliseconds(100);
// How long the child may take to end once the program has exited.
constexpr auto kChildEnds = milliseconds(5000);

// When a held call goes through.
enum class Until {
  time,          // at `until`
  exec_seen,     // once the child asked to exec, or at `until`
  program_gone,  // once the program has exited
  never,         // at `until` the program is killed instead
};

struct Held {
  uint64_t id;
  Until when;
  Clock::time_point until;
  std::string line;  // its record line, written as it goes through
};

std::string link(pid_t pid) {
  return proc_link("/proc/" + std::to_string(pid) + "/exe");
}

// Whether process pid is stopped under trace ('t' in its stat line).
bool in_tracing_stop(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return stat_fields(path).rfind("t ", 0) == 0;
}

struct Supervisor {
  const Mode &mode;
  int fd;
  Watched watched;
  std::vector<Held> held;
  std::string record;
  bool program_gone = false;
  bool exe_noted = false;

  void add_line(const std::string &line) {
    if (!line.empty()) record += line + "\n";
  }

  // Writes the word that glibc's ptrace wrapper returns for a PEEK request;
  // it passes the word's address as the fourth system-call argument.
  bool write_word(const seccomp_notif &req, long word) {
    int32_t word32 = static_cast<int32_t>(word);
    return word32_caller(req)
               ? remote_write(req, &word32, sizeof word32, req.data.args[3])
               : remote_write(req, &word, sizeof word, req.data.args[3]);
  }

  // Answers a read that the mode answers: fills resp.
  void answer_read(const Call &call, seccomp_notif_resp &resp) {
    const Answer &answer = mode.answer;
    if (!(call.tid == watched.program ? answer.main : answer.thread)) return;
    // Answer only while the call is still pending: the check after the
    // write guards against a recycled thread id.
    if (answer.error == 0 && !write_word(call.req, answer.word)) return;
    if (seccomp_notify_id_valid(fd, call.req.id) != 0) return;
    resp.flags = 0;
    resp.val = answer.error ? -1 : 0;
    resp.error = -answer.error;
  }

  bool thread_of_program(pid_t tid) {
    return tid != watched.program && watched.in_program(tid);
  }

  // A program that re-executes itself at start-up, before it has started a
  // thread or a process, as a sanitizer runtime does to fix its address
  // space: part of its start-up, so the record starts over.
  bool reexec_at_start(const Call &call) {
    if (call.tid != watched.program || watched.thread_started ||
        !watched.children.empty() || watched.traced != -1) {
      return false;
    }
    const auto *args = call.req.data.args;
    const uint64_t path = call.syscall == "execve" ? args[0] : args[1];
    return same_file(call.tid, remote_string(call.req, path), watched.exe);
  }

  // Whether path, as process pid names it (relative to its working
  // directory, /proc/self its own), is the file `file`: a runtime re-execs
  // by /proc/self/exe or by the name the program was started with.
  static bool same_file(pid_t pid, std::string path, const std::string &file) {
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

  // The state the program starts with, read at the exec that starts it:
  // the launcher's, or the program's own re-exec at start-up. An exec keeps
  // all of it (close-on-exec descriptors are not counted).
  void note_start_state() {
    watched.start = process_state(watched.program);
    watched.start_mask = std::strtoull(
        proc_field_text("/proc/" + std::to_string(watched.program) + "/status",
                        "SigBlk")
            .c_str(),
        nullptr, 16);
    watched.start_fds.clear();
    for (const auto &[what, value] : watched.start) {
      if (what != "descriptors") continue;
      std::istringstream fds(value);
      for (std::string fd; std::getline(fds, fd, ',');) {
        if (std::isdigit(static_cast<unsigned char>(fd[0]))) {
          watched.start_fds.insert(std::atoi(fd.c_str()));
        }
      }
    }
  }

  // The program's executable and the libraries it needs, at its first call
  // after that exec.
  void note_executable() {
    watched.exe = link(watched.program);
    watched.needed.clear();
    watched.add_needed(watched.exe);
    exe_noted = true;
  }

  // Whether tid is the program's child before its exec (still running the
  // program's executable); its calls are judged as the child's.
  bool child_before_exec(pid_t tid) {
    return watched.who(tid) == "child" && link(tid) == watched.exe;
  }

  // Decides on one notified call: fills resp, or returns false when the
  // call is held to go through later.
  bool handle(const seccomp_notif &req, seccomp_notif_resp &resp) {
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    char *name = seccomp_syscall_resolve_num_arch(req.data.arch, req.data.nr);
    const Call call{req, name ? name : "?", static_cast<pid_t>(req.pid)};
    std::free(name);
    const auto now = Clock::now();

    // The launcher's own calls, until it starts the program with execveat.
    if (!watched.started) {
      watched.started =
          call.tid == watched.program && call.syscall == "execveat";
      if (watched.started) note_start_state();
      return true;
    }
    if (!exe_noted && call.tid == watched.program) note_executable();
    const bool exec = call.syscall == "execve" || call.syscall == "execveat";
    if (exec && reexec_at_start(call)) {
      record.clear();
      note_start_state();
      exe_noted = false;
      return true;
    }

    if (call.syscall == "exit") {
      if (mode.hold == Hold::thread_exit && thread_of_program(call.tid)) {
        held.push_back({req.id, Until::time, now + kThreadExitHeld, ""});
        return false;
      }
      return true;
    }
    if (call.syscall == "exit_group") {
      // The child's /bin/true ends only once the program has: whether it
      // exits or is killed then is the program's doing, not a race.
      // A child that ends without exec lets the thread's wait go on.
      if (!watched.in_program(call.tid)) watched.exec_seen = true;
      if (!program_gone && !watched.in_program(call.tid) &&
          link(call.tid) != link(watched.program)) {
        held.push_back({req.id, Until::program_gone, now, ""});
        return false;
      }
      return true;
    }

    const auto &steps = recorded_syscalls();
    const bool step =
        std::find(steps.begin(), steps.end(), call.syscall) != steps.end();
    const bool in_program = watched.in_program(call.tid);
    const bool in_child = !in_program && child_before_exec(call.tid);
    // A sanitizer runtime's calls are left out. It intercepts the C
    // library's functions and makes its own calls through them (signal
    // handlers, an alternate stack, resource limits, a thread of its own),
    // so they cannot be told from the program's by the caller's address: in
    // a program that needs a runtime, no line beyond the steps is kept.
    std::string line;
    if (step) {
      line = record_line(watched, call);
      if (line.rfind("thread ", 0) == 0 && watched.sanitized()) line = "";
    } else if (in_program || in_child) {
      line = beyond_line(watched, call, in_child);
      if (!line.empty() && watched.sanitized()) line = "";
    }
    if (call.syscall == "wait4" || call.syscall == "waitpid" ||
        call.syscall == "waitid") {
      if (mode.hold == Hold::wait) {
        held.push_back({req.id, Until::never, now + kHungFor, line});
        return false;
      }
      if (!watched.exec_seen) {
        held.push_back({req.id, Until::exec_seen, now + kWaitHeld, line});
        return false;
      }
    }
    add_line(line);
    if (exec && in_child) {
      record += state_lines(watched.start, process_state(call.tid));
      if (mode.exec_error) refuse(call, resp, mode.exec_error);
    }
    if (call.syscall == "ptrace" && req.data.args[0] == PTRACE_TRACEME &&
        mode.traceme_error && in_child) {
      refuse(call, resp, mode.traceme_error);
    }
    if (call.syscall == "ptrace" && req.data.args[0] == PTRACE_PEEKUSER) {
      if (mode.hold == Hold::thread_read && call.tid != watched.program) {
        held.push_back({req.id, Until::time, now + kThreadReadHeld, ""});
        return false;
      }
      answer_read(call, resp);
    }
    return true;
  }

  // Fails the call with error number err.
  void refuse(const Call &call, seccomp_notif_resp &resp, int err) {
    if (seccomp_notify_id_valid(fd, call.req.id) != 0) return;
    resp.flags = 0;
    resp.val = -1;
    resp.error = -err;
  }

  bool due(const Held &h, Clock::time_point now) const {
    switch (h.when) {
      case Until::exec_seen:
        return watched.exec_seen || now >= h.until;
      case Until::program_gone:
        return program_gone;
      case Until::never:
        // A runner's timeout meets the child stopped at its exec.
        return now >= h.until && (in_tracing_stop(watched.traced) ||
                                  now >= h.until + kHungFor * 10);
      default:
        return now >= h.until;
    }
  }

  // Lets through the held calls that are due; returns the ms until the next
  // one is (-1 for none).
  int release(seccomp_notif_resp &resp) {
    int next = -1;
    const auto now = Clock::now();
    for (auto it = held.begin(); it != held.end();) {
      if (!due(*it, now)) {
        if (it->when != Until::program_gone) {
          auto left = std::chrono::ceil<milliseconds>(it->until - now);
          int ms = static_cast<int>(left.count() > 0 ? left.count() : 5);
          next = next == -1 ? ms : std::min(next, ms);
        }
        ++it;
        continue;
      }
      add_line(it->line);
      if (it->when == Until::never) {
        kill(watched.program, SIGKILL);
      } else {
        std::memset(&resp, 0, sizeof resp);
        resp.id = it->id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        seccomp_notify_respond(fd, &resp);  // fails if the caller died
      }
      it = held.erase(it);
    }
    return next;
  }

  // Once the program has gone, its orphans are the launcher's (a child
  // subreaper): collects each as it ends, with a line for each child.
  // Returns false once none is left.
  bool collect(Clock::time_point deadline) {
    for (;;) {
      int status;
      pid_t pid = waitpid(-1, &status, WNOHANG | __WALL);
      if (pid < 0) return false;
      if (pid == 0) break;
      std::string who = watched.children.count(pid) || pid == watched.traced
                            ? "child"
                            : std::to_string(pid);
      if (WIFSTOPPED(status)) {
        // Orphaned before it asked to be traced, it is traced by the
        // launcher now: it would stay stopped for good.
        add_line(who + " stopped");
        kill(pid, SIGKILL);
      } else if (WIFEXITED(status)) {
        add_line(who + " exits " + std::to_string(WEXITSTATUS(status)));
      } else if (WIFSIGNALED(status)) {
        add_line(who + " killed " + std::to_string(WTERMSIG(status)));
      }
    }
    if (Clock::now() < deadline) return true;
    add_line("child still running");
    return false;
  }

  int serve() {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, watched.program, 0));
    if (pidfd < 0) die("pidfd_open");
    seccomp_notif *req;
    seccomp_notif_resp *resp;
    check(seccomp_notify_alloc(&req, &resp), "seccomp_notify_alloc");
    int status = 0;
    Clock::time_point deadline;
    for (;;) {
      int timeout = release(*resp);
      if (program_gone) {
        if (!collect(deadline)) break;
        timeout = timeout == -1 ? 5 : std::min(timeout, 5);
      }
      pollfd fds[] = {{fd, POLLIN, 0}, {program_gone ? -1 : pidfd, POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        die("poll");
      }
      if (fds[0].revents & POLLIN) {
        std::memset(req, 0, sizeof *req);
        if (seccomp_notify_receive(fd, req) == 0) {
          std::memset(resp, 0, sizeof *resp);
          // A caller that died meanwhile makes this fail; nothing to do.
          if (handle(*req, *resp)) seccomp_notify_respond(fd, resp);
        }
      }
      if (!program_gone && fds[1].revents) {
        if (waitpid(watched.program, &status, 0) < 0) die("waitpid");
        program_gone = true;
        deadline = Clock::now() + kChildEnds;
      }
    }
    seccomp_notify_free(req, resp);
    close(pidfd);
    return status;
  }
};

}  // namespace

int supervise(const Mode &mode, pid_t program, int notify_fd,
              std::string *record) {
  Watched watched;
  watched.program = program;
  Supervisor supervisor{mode, notify_fd, watched, {}, {}};
  int status = supervisor.serve();
  *record = supervisor.record;
  return status;
}
