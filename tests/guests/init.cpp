// The first process of a test guest, and its /bin/true: a static program
// that, started as /init, mounts what the program needs, runs each program
// the initramfs holds in /programs once without an argument and five times
// with "run", then, where the initramfs holds the behaviour suite in /suite,
// the suite against each program. Then, on a kernel with Yama, for each
// line "SCOPE USER SUITE" of /yama in turn, it sets Yama's ptrace scope,
// runs each program five times with "run" as USER ("root" or a uid) and,
// where SUITE is "yes", the suite too, as USER. It writes each outcome to
// the console between markers, and powers the guest off. Started under any
// name ending in "true", it exits 0.
//
// An outcome reads, with stdout and stderr copied as they came:
//   @@@ BUILD RUN status N
//   @@@ stdout
//   ...
//   @@@ stderr
//   ...
//   @@@ kernel: TEXT        (a line each of the kernel's report of a fault
//                            that killed a program meanwhile; none normally)
//   @@@ end
// and the suite's outcome the same way, with "suite" for RUN and its XML
// report (GoogleTest's) in place of its stdout where it wrote one, after
// a line "@@@ verdicts done". Each Yama condition's outcomes follow a line
//   @@@ yama scope SCOPE as root      (or: as uid UID)
// (with ": cannot set: ERROR" where the scope could not be set), and a
// kernel without Yama has the line "@@@ yama absent" instead.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../pipes.h"

namespace {

constexpr int kForcedRuns = 5;
constexpr uid_t kRoot = 0;
constexpr char kYamaScope[] = "/proc/sys/kernel/yama/ptrace_scope";

char path_var[] = "PATH=/bin:/usr/bin";

void say(const std::string &text) {
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

// Runs path with argv as uid (and its gid, with no other groups), stdout
// and stderr on pipes of their own; returns the wait status.
int run(const char *path, char *const argv[], char *const env[], uid_t uid,
        std::string *out, std::string *err) {
  int pipes[2][2];
  if (pipe(pipes[0]) != 0 || pipe(pipes[1]) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[0][1], STDOUT_FILENO);
    dup2(pipes[1][1], STDERR_FILENO);
    for (auto &p : pipes) close(p[0]), close(p[1]);
    if (uid != kRoot &&
        (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
      perror("init: cannot become the uid");
      _exit(126);
    }
    execve(path, argv, env);
    _exit(127);
  }
  close(pipes[0][1]);
  close(pipes[1][1]);
  pollfd fds[] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}};
  std::string *const sinks[] = {out, err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) >= 0) open = read_ready(fds, sinks);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  // The program's orphans (the detached /bin/true child) are ours now.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return status;
}

// The kernel's reports of faults in user programs (a crash's "segfault",
// "User process fault", "unhandled" or "trap" line and the registers
// after it) since the previous call, a line "@@@ kernel: TEXT" each; the
// kernel log is cleared.
std::string kernel_faults() {
  constexpr int kReadClear = 4;  // SYSLOG_ACTION_READ_CLEAR
  static char log[1 << 16];
  const int size = klogctl(kReadClear, log, sizeof log);
  std::string faults;
  std::istringstream lines(std::string(log, size > 0 ? size : 0));
  bool after_fault = false;
  for (std::string line; std::getline(lines, line);) {
    const bool fault = line.find("fault") != std::string::npos ||
                       line.find("unhandled") != std::string::npos ||
                       line.find("trap") != std::string::npos;
    // Registers and the like follow a report, indented or with a colon.
    after_fault = fault || (after_fault && line.find(':') != std::string::npos);
    if (after_fault) faults += "@@@ kernel: " + line + "\n";
  }
  return faults;
}

void report(const std::string &build, const char *label, int status,
            const std::string &out, const std::string &err) {
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  say("@@@ " + build + " " + label + " status " + std::to_string(code) +
      "\n@@@ stdout\n" + out + "@@@ stderr\n" + err + kernel_faults() +
      "@@@ end\n");
}

// Each build, five times with "run".
void forced_runs(const std::vector<std::string> &builds, uid_t uid) {
  char *const env[] = {path_var, nullptr};
  for (const std::string &build : builds) {
    std::string path = "/programs/" + build;
    for (int i = 0; i < kForcedRuns; ++i) {
      char run_arg[] = "run";
      char *forced_argv[] = {path.data(), run_arg, nullptr};
      std::string out, err;
      int status = run(path.c_str(), forced_argv, env, uid, &out, &err);
      report(build, "forced", status, out, err);
    }
  }
}

// The behaviour suite against each build, where the initramfs holds it.
// The first run, as root, repeats a few forced runs (each takes tens of
// milliseconds under an emulated CPU); the host's builds repeat a thousand.
// The runs under Yama's scopes leave the repetition out.
void suites(const std::vector<std::string> &builds, uid_t uid,
            const char *repetition) {
  char suite[] = "/suite/suite";
  if (access(suite, X_OK) != 0) return;
  constexpr char kReport[] = "/tmp/report.xml";
  for (const std::string &build : builds) {
    std::string program = "PTRACE_TEST_PROGRAM=/programs/" + build;
    char tmp[] = "TEST_TMPDIR=/tmp/";
    char crashes[] = "PTRACE_TEST_CRASHES_FAIL=1";
    std::string output = std::string("GTEST_OUTPUT=xml:") + kReport;
    std::string repeat = repetition;
    char *const suite_env[] = {path_var,      program.data(), tmp,    crashes,
                               output.data(), repeat.data(),  nullptr};
    char *suite_argv[] = {suite, nullptr};
    std::string out, err;
    unlink(kReport);
    int status = run(suite, suite_argv, suite_env, uid, &out, &err);
    std::ostringstream xml;
    if (std::ifstream file{kReport}) xml << file.rdbuf();
    report(build, "suite", status, xml.str().empty() ? out : xml.str(), err);
  }
}

// The Yama conditions of /yama, in its order (a scope of 3 cannot be
// lowered again, so the table ends with it).
void yama_conditions(const std::vector<std::string> &builds) {
  if (access(kYamaScope, W_OK) != 0) {
    say("@@@ yama absent\n");
    return;
  }
  std::ifstream table("/yama");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string scope, user, suite;
    if (!(fields >> scope >> user >> suite) || scope[0] == '#') continue;
    const uid_t uid =
        user == "root" ? kRoot : std::strtoul(user.c_str(), nullptr, 10);
    std::string header = "@@@ yama scope " + scope + " as " +
                         (uid == kRoot ? "root" : "uid " + user);
    int fd = open(kYamaScope, O_WRONLY);
    bool set = fd >= 0 && write(fd, scope.data(), scope.size()) ==
                              static_cast<ssize_t>(scope.size());
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!set) header += std::string(": cannot set: ") + std::strerror(error);
    say(header + "\n");
    forced_runs(builds, uid);
    if (suite == "yes") suites(builds, uid, "GTEST_FILTER=-Repetition.*");
  }
}

}  // namespace

int main(int, char **argv) {
  const std::string name = argv[0];
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "true") == 0) {
    return 0;
  }
  // Kernel messages stay off the console from here on, and ours start on
  // a line of their own.
  constexpr int kSetConsoleLevel = 8;  // SYSLOG_ACTION_CONSOLE_LEVEL
  klogctl(kSetConsoleLevel, nullptr, 1);
  say("\n");
  mount("proc", "/proc", "proc", 0, nullptr);
  // The kernel reports every fault that kills a program, and no boot
  // message is taken for one.
  if (int fd = open("/proc/sys/debug/exception-trace", O_WRONLY); fd >= 0) {
    (void)!write(fd, "1", 1);
    close(fd);
  }
  kernel_faults();
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  // /tmp stays on the initramfs's own file system, so that the suite's
  // rows can hard-link the executables they run from there rather than
  // write fresh copies of them.
  chmod("/tmp", 01777);
  // Pseudo-terminals, for the suite's rows whose stdout is a terminal.
  mkdir("/dev/pts", 0755);
  mount("devpts", "/dev/pts", "devpts", 0, "ptmxmode=0666");
  utsname host;
  uname(&host);
  say(std::string("@@@ kernel ") + host.release + " " + host.machine + "\n");

  std::vector<std::string> builds;
  if (DIR *dir = opendir("/programs")) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') builds.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(builds.begin(), builds.end());
  char *const env[] = {path_var, nullptr};
  for (const std::string &build : builds) {
    std::string path = "/programs/" + build;
    char *skip_argv[] = {path.data(), nullptr};
    std::string out, err;
    report(build, "skip", run(path.c_str(), skip_argv, env, kRoot, &out, &err),
           out, err);
    forced_runs({build}, kRoot);
  }
  say("@@@ verdicts done\n");
  suites(builds, kRoot, "PTRACE_TEST_REPEAT=16");
  yama_conditions(builds);
  say("@@@ done\n");
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
