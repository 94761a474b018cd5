// The supervisor of the supervised modes: it receives the calls that the
// filter sends it (seccomp user notification), records them, answers the
// reads the mode answers, holds back the calls the mode holds, and, once the
// program has exited, sees what became of its child.

#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  char path[64], target[4096];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  ssize_t n = readlink(path, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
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

  // Decides on one notified call: fills resp, or returns false when the
  // call is held to go through later.
  bool handle(const seccomp_notif &req, seccomp_notif_resp &resp) {
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    char *name = seccomp_syscall_resolve_num_arch(req.data.arch, req.data.nr);
    const Call call{req, name ? name : "?", static_cast<pid_t>(req.pid)};
    std::free(name);
    const auto now = Clock::now();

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
      if (!program_gone && !watched.in_program(call.tid) &&
          link(call.tid) != link(watched.program)) {
        held.push_back({req.id, Until::program_gone, now, ""});
        return false;
      }
      return true;
    }

    std::string line = record_line(watched, call);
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
    if (call.syscall == "ptrace" && req.data.args[0] == PTRACE_PEEKUSER) {
      if (mode.hold == Hold::thread_read && call.tid != watched.program) {
        held.push_back({req.id, Until::time, now + kThreadReadHeld, ""});
        return false;
      }
      answer_read(call, resp);
    }
    return true;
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
