// Lets held calls through once they are due.

#include "held.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "proc.h"

namespace {

// How long past its time a run held in its wait goes on waiting for its
// child to stop at its exec before it is killed all the same.
constexpr auto kStopAwaited = milliseconds(1000);

// Whether process pid is stopped under trace ('t' in its stat line).
bool in_tracing_stop(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return stat_fields(path).rfind("t ", 0) == 0;
}

// Whether a thread of process pid sleeps in a wait for a child (the
// kernel's do_wait, whatever the ABI's call).
bool waits_for_a_child(pid_t pid) {
  for (const std::string &task : task_dirs(pid)) {
    if (proc_text(task + "/wchan") == "do_wait") return true;
  }
  return false;
}

bool due(const Held &h, const Watched &w, Clock::time_point now) {
  switch (h.until) {
    case Until::exec_seen:
      // Or once no child is on its way there (it ended without one).
      return w.exec_seen || !w.child_starting() || now >= h.at;
    case Until::program_gone:
      // Or once it waits for its child, which would otherwise wait for it.
      return w.program_gone || waits_for_a_child(w.program);
    case Until::child_settled:
      return !w.child_starting() || now >= h.at;
    case Until::thread_reads:
      return w.thread_reading || (now >= h.at && !w.thread_reported);
    case Until::never:
      // A runner's timeout meets the child stopped at its exec, or ended
      // untraced (its trace request refused around the run).
      return now >= h.at &&
             (in_tracing_stop(w.traced) || (w.traced < 0 && w.exec_seen) ||
              now >= h.at + kStopAwaited);
    default:
      return now >= h.at;
  }
}

}  // namespace

int release(std::vector<Held> *held, const Watched &watched, int fd,
            seccomp_notif_resp *resp, std::string *record) {
  int next = -1;
  const auto now = Clock::now();
  for (auto it = held->begin(); it != held->end();) {
    if (!due(*it, watched, now)) {
      auto left = std::chrono::ceil<milliseconds>(it->at - now);
      int ms = static_cast<int>(left.count() > 0 ? left.count() : 5);
      // A child's progress is looked at again and again, and so is
      // whether the program waits for a held child.
      if (it->until == Until::child_settled || it->until == Until::exec_seen) {
        ms = std::min(ms, 1);
      }
      if (it->until == Until::program_gone) ms = 10;
      next = next == -1 ? ms : std::min(next, ms);
      ++it;
      continue;
    }
    add_line(record, it->line);
    if (it->until == Until::never) {
      kill(watched.program, SIGKILL);
    } else {
      std::memset(resp, 0, sizeof *resp);
      resp->id = it->id;
      if (it->error) {
        resp->val = -1;
        resp->error = -it->error;
      } else {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      }
      seccomp_notify_respond(fd, resp);  // fails if the caller died
    }
    it = held->erase(it);
  }
  return next;
}
