#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "observer.h"
#include "pipes.h"
#include "top_pad.h"

using namespace std::chrono_literals;

namespace {

// The reading end of stdout, and the end the program writes to.
struct StdoutEnds {
  int read = -1;
  int write = -1;
  std::string file;
};

StdoutEnds open_stdout(Stdout to) {
  StdoutEnds ends;
  if (to == Stdout::pipe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) ends = {fds[0], fds[1], ""};
  } else if (to == Stdout::socket) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      ends = {fds[0], fds[1], ""};
    }
  } else if (to == Stdout::file) {
    ends.file = testing::TempDir() + "stdout-" + std::to_string(getpid());
    ends.write =
        open(ends.file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else if (int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
             master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    ends.read = master;
    ends.write = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw;
    if (ends.write >= 0 && tcgetattr(ends.write, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(ends.write, TCSANOW, &raw);
    }
  }
  return ends;
}

// Puts descriptor fd as `how` says: closed, or on /dev/null or /dev/full.
void redirect(int fd, const std::string &how) {
  if (how == "closed") {
    close(fd);
  } else if (!how.empty()) {
    const char *file = how == "null" ? "/dev/null" : "/dev/full";
    const int opened = open(file, O_WRONLY | O_CLOEXEC);
    if (opened >= 0) dup2(opened, fd);
  }
}

// The process groups of the runs under way, each a run's command and
// what it started (a tracer's tracee, a wrapper's program), for
// end_runs_on_signals(): slots that a run takes and gives back.
std::atomic<pid_t> runs_under_way[64];

void take_slot(pid_t group) {
  for (auto &slot : runs_under_way) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void give_slot(pid_t group) {
  for (auto &slot : runs_under_way) {
    pid_t taken = group;
    if (slot.compare_exchange_strong(taken, 0)) return;
  }
}

// The row's scratch directory and the proc a root may have mounted in it,
// written before a signal can need them (a handler may not allocate).
char scratch_dir[4096];
char scratch_proc[4096 + 16];

// Ends every run under way, whole, removes the row's scratch directory,
// then ends the suite with the signal.
void end_runs(int signal) {
  for (auto &slot : runs_under_way) {
    if (const pid_t group = slot.load(); group > 0) kill(-group, SIGKILL);
  }
  if (scratch_dir[0]) {
    while (umount2(scratch_proc, MNT_DETACH) == 0) {
    }
    if (const pid_t rm = fork(); rm == 0) {
      execl("/bin/rm", "rm", "-rf", "--", scratch_dir, nullptr);
      _exit(127);
    } else if (rm > 0) {
      waitpid(rm, nullptr, 0);
    }
  }
  ::signal(signal, SIG_DFL);
  raise(signal);
}

}  // namespace

void end_runs_on_signals() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, end_runs);
}

void remove_on_signals(const std::string &dir) {
  const std::string proc = dir.empty() ? "" : dir + "/root/proc";
  if (dir.size() >= sizeof scratch_dir) return;
  scratch_dir[0] = '\0';  // no handler reads a half-written path
  std::memcpy(scratch_proc, proc.c_str(), proc.size() + 1);
  std::memcpy(scratch_dir, dir.c_str(), dir.size() + 1);
}

namespace {

// In the forked child: puts the run's streams and environment in place and
// starts the command (under the observer where `changes` is its report's
// descriptor).
[[noreturn]] void start_command(const std::vector<std::string> &argv,
                                char **cargv, const StdoutEnds &out,
                                int err_write, const Streams &streams,
                                int changes, pid_t suite) {
  // Killed with the suite, however the suite ends (a runner's timeout,
  // SIGTERM, SIGKILL): each command's own way of ending what it started
  // takes it from there (the observer's pid namespace, the launcher's
  // program). Own process group, so that a timeout can also end the
  // traced child.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != suite) _exit(128 + SIGKILL);
  setpgid(0, 0);
  dup2(out.write, STDOUT_FILENO);
  dup2(err_write, STDERR_FILENO);
  redirect(STDOUT_FILENO, streams.out);
  redirect(STDERR_FILENO, streams.err);
  // The environment that the launcher gives the program it watches, so
  // that no run of the suite can be told from another by it; or, for a
  // start as a user's shell makes it, the suite's own without its
  // variables.
  if (streams.unset.empty()) {
    no_top_pad();
  } else {
    for (const std::string &name : streams.unset) unsetenv(name.c_str());
  }
  if (!streams.path_dir.empty()) {
    const char *path = std::getenv("PATH");
    setenv("PATH", (streams.path_dir + ":" + (path ? path : "")).c_str(), 1);
  }
  if (changes >= 0) observer::exec_observed(cargv, changes);
  execvp(cargv[0], cargv);
  std::string why =
      "cannot start " + argv[0] + ": " + std::strerror(errno) + "\n";
  (void)!write(STDERR_FILENO, why.data(), why.size());
  _exit(126);
}

// Reads the command's stdout (where out_read is open) and stderr into
// *outcome until both reach their end, or until kTimeout has passed, when
// the command's process group is killed; then closes both.
void read_outputs(pid_t pid, int out_read, int err_read, Outcome *outcome) {
  // A terminal's reading end reports EIO, not an end, once every writer
  // has gone: read_ready() takes either for the end.
  pollfd fds[] = {{out_read, POLLIN, 0}, {err_read, POLLIN, 0}};
  std::string *const sinks[] = {&outcome->out, &outcome->err};
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int open = out_read >= 0 ? 2 : 1;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      outcome->timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    open = read_ready(fds, sinks);
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
}

// Waits for the command, and gives back its slot: its status, and the
// processor time that it and the children it waited for took.
void collect_command(pid_t pid, Outcome *outcome) {
  int status;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  give_slot(pid);
  const auto microseconds = [](const timeval &t) {
    return std::chrono::seconds(t.tv_sec) +
           std::chrono::microseconds(t.tv_usec);
  };
  outcome->cpu = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
  outcome->status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Outcome run(const std::vector<std::string> &argv, Stdout to,
            const Streams &streams, int changes) {
  StdoutEnds out = open_stdout(to);
  int err[2];
  if (out.write < 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot open stdout or stderr: " << std::strerror(errno);
    return {};
  }
  std::vector<char *> cargv;
  for (const auto &arg : argv) cargv.push_back(const_cast<char *>(arg.c_str()));
  cargv.push_back(nullptr);

  const pid_t suite = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    start_command(argv, cargv.data(), out, err[1], streams, changes, suite);
  }
  take_slot(pid);
  close(out.write);
  close(err[1]);

  Outcome outcome;
  read_outputs(pid, out.read, err[0], &outcome);
  collect_command(pid, &outcome);
  if (!out.file.empty()) {
    std::ostringstream text;
    text << std::ifstream(out.file).rdbuf();
    outcome.out = text.str();
    std::remove(out.file.c_str());
  }
  return outcome;
}

Observed run_observed(const std::vector<std::string> &argv, Stdout to,
                      const Streams &streams) {
  static int runs = 0;
  const std::string path = testing::TempDir() + "changes-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(++runs);
  // A file with no name (O_TMPFILE), so that a suite stopped at any moment
  // leaves none; where the file system has no such files (gVisor's view of
  // the host's), a name removed at once, with the signals that stop the
  // suite held until it is gone. Above stderr, whatever descriptors this
  // process has closed.
  int opened = open(testing::TempDir().c_str(), O_TMPFILE | O_RDWR, 0600);
  const bool named = opened < 0;
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  if (named) {
    sigprocmask(SIG_BLOCK, &stops, &before);
    opened = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  }
  const int fd = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 3) : -1;
  const int error = errno;
  if (opened >= 0) close(opened);
  if (named) {
    std::remove(path.c_str());
    sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(error);
    return {};
  }
  Observed observed;
  observed.outcome = run(argv, to, streams, fd);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = pread(fd, buf, sizeof buf,
                             static_cast<off_t>(report.size()))) > 0;) {
    report.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const auto after = [&](const char *prefix) {
      return line.rfind(prefix, 0) == 0 ? line.substr(std::strlen(prefix)) : "";
    };
    if (std::string change = after(observer::kChanged); !change.empty()) {
      observed.changed += change + "\n";
    } else if (std::string mount = after(observer::kUnseen); !mount.empty()) {
      observed.unseen.push_back(mount);
    } else if (std::string end = after(observer::kEnded); !end.empty()) {
      std::istringstream fields(end);
      Ended ended;
      std::string how, code;
      fields >> ended.pid >> ended.ppid >> ended.forked_only >> how >> code;
      ended.end = how + " " + code;
      std::getline(fields >> std::ws, ended.comm);
      observed.ended.push_back(ended);
    } else if (std::string running = after(observer::kRunning);
               !running.empty()) {
      observed.running = std::stoi(running);
    } else if (std::string why = after(observer::kCannot); !why.empty()) {
      observed.cannot = why;
    }
  }
  return observed;
}

std::string children_ends(const Observed &observed, const std::string &exe) {
  // A command name is the file name that the process executed, cut to 15
  // bytes; one re-executed through /proc/self/exe (a sanitizer runtime,
  // the re-executing copy) is "exe".
  const std::string name = exe.substr(exe.find_last_of('/') + 1).substr(0, 15);
  std::vector<int> program;
  for (const Ended &e : observed.ended) {
    if (!e.forked_only && (e.comm == name || e.comm == "exe")) {
      program.push_back(e.pid);
    }
  }
  const auto in_program = [&](int pid) {
    return std::find(program.begin(), program.end(), pid) != program.end();
  };
  std::string text;
  for (const Ended &e : observed.ended) {
    if (in_program(e.pid)) continue;
    // One that outlived the program has its reaper for a parent: its
    // /bin/true tells it.
    if (in_program(e.ppid) || e.comm == "true") {
      text += "child " + e.end + "\n";
    }
  }
  return text;
}
