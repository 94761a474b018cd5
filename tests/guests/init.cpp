// The first process of a test guest, and its /bin/true: a static program
// that, started as /init, mounts what the program needs, runs each program
// the initramfs holds in /programs once without an argument and N times
// with "run" (N: the number in /forced-runs), then, where the initramfs
// holds the behaviour suite in /suite, the suite against each program.
// Then, on a kernel with Yama, for each line "SCOPE USER SUITE" of /yama in
// turn, it sets Yama's ptrace scope, runs each program N times with "run"
// as USER ("root" or a uid) and, where SUITE is "yes", the suite too, as
// USER. It writes each outcome to the console between markers, and powers
// the guest off. Started under any name ending in "true", it exits 0.
//
// Started as "init --root DIR" other than as PID 1 (on a host, under
// qemu-user), it makes the same runs as root, of DIR/programs with
// DIR/forced-runs, DIR/suite and DIR/tmp for the suite's files, writes the
// same outcomes to stdout, and exits 0: it mounts nothing, neither reads
// nor clears the kernel's log, and leaves Yama as it is.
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

// 64-bit offsets on 32-bit ABIs too: under qemu-user a directory's entries
// come from the host's kernel with 64-bit offsets, which readdir would
// otherwise refuse (EOVERFLOW) and so list no program.
#define _FILE_OFFSET_BITS 64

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

#include "pipes.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr char kYamaScope[] = "/proc/sys/kernel/yama/ptrace_scope";

char path_var[] = "PATH=/bin:/usr/bin";

// Where the programs, the count of forced runs and the suite are: "" in a
// guest (/programs, /forced-runs, /suite), the directory of --root
// elsewhere.
std::string root;
// Whether this is a guest's init, whose kernel's log is its own to read.
bool in_guest = true;
// How many times each program runs with "run" under each condition.
int forced_count = 0;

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
      "\n@@@ stdout\n" + out + "@@@ stderr\n" + err +
      (in_guest ? kernel_faults() : "") + "@@@ end\n");
}

// The count of forced runs, from ROOT/forced-runs; where it cannot be
// read, a line says so and there are none, so that the outcomes lack them.
int read_forced_count() {
  const std::string file = root + "/forced-runs";
  std::ifstream in(file);
  int count = -1;
  if (!(in >> count) || count < 0) {
    say("@@@ no count of forced runs in " + file + "\n");
    return 0;
  }
  return count;
}

// Each build, forced_count times with "run".
void forced_runs(const std::vector<std::string> &builds, uid_t uid) {
  char *const env[] = {path_var, nullptr};
  for (const std::string &build : builds) {
    std::string path = root + "/programs/" + build;
    for (int i = 0; i < forced_count; ++i) {
      char run_arg[] = "run";
      char *forced_argv[] = {path.data(), run_arg, nullptr};
      std::string out, err;
      int status = run(path.c_str(), forced_argv, env, uid, &out, &err);
      report(build, "forced", status, out, err);
    }
  }
}

// The behaviour suite against each build, where ROOT/suite holds it, with
// the launcher, probe, row sets and gdb-clears-flag beside it. The first
// run, as root, repeats a few forced runs (each takes tens of milliseconds
// under an emulated CPU); the host's builds repeat a thousand. The runs
// under Yama's scopes leave the repetition out. In a guest, a crash of the
// harness probe fails its row; under an emulator it may be the emulator's.
void suites(const std::vector<std::string> &builds, uid_t uid,
            const char *repetition) {
  const std::string dir = root + "/suite/";
  std::string suite = dir + "suite";
  if (access(suite.c_str(), X_OK) != 0) return;
  const std::string report_file = root + "/tmp/report.xml";
  for (const std::string &build : builds) {
    std::vector<std::string> settings = {
        path_var,
        "PTRACE_TEST_PROGRAM=" + root + "/programs/" + build,
        "PTRACE_TEST_LAUNCHER=" + dir + "launcher",
        "PTRACE_TEST_PROBE=" + dir + "probe",
        "PTRACE_TEST_ROW_SETS=" + dir + "row-sets",
        "PTRACE_TEST_C_LIBRARIES=" + dir + "c-libraries",
        "PTRACE_TEST_ERRORS=" + dir + "errors",
        "PTRACE_TEST_OUTCOMES=" + dir + "outcomes",
        "PTRACE_TEST_DIFFERENCES=" + dir + "differences",
        "PTRACE_TEST_GDB_CLEARS_FLAG=" + dir + "gdb-clears-flag",
        "TEST_TMPDIR=" + root + "/tmp/",
        "GTEST_OUTPUT=xml:" + report_file,
        repetition};
    if (in_guest) settings.push_back("PTRACE_TEST_CRASHES_FAIL=1");
    // A build named ARCH-musl is built against musl (tests/guests/run).
    if (build.ends_with("-musl")) settings.push_back("PTRACE_TEST_LIBC=musl");
    std::vector<char *> suite_env;
    for (std::string &setting : settings) suite_env.push_back(setting.data());
    suite_env.push_back(nullptr);
    char *suite_argv[] = {suite.data(), nullptr};
    std::string out, err;
    unlink(report_file.c_str());
    int status =
        run(suite.c_str(), suite_argv, suite_env.data(), uid, &out, &err);
    std::ostringstream xml;
    if (std::ifstream file{report_file}) xml << file.rdbuf();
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

// Each build once without an argument and forced_count times with "run",
// then the suite against each, as root.
void verdicts_and_suites(const std::vector<std::string> &builds) {
  char *const env[] = {path_var, nullptr};
  for (const std::string &build : builds) {
    std::string path = root + "/programs/" + build;
    char *skip_argv[] = {path.data(), nullptr};
    std::string out, err;
    report(build, "skip", run(path.c_str(), skip_argv, env, kRoot, &out, &err),
           out, err);
    forced_runs({build}, kRoot);
  }
  say("@@@ verdicts done\n");
  suites(builds, kRoot, "PTRACE_TEST_REPEAT=16");
}

// The programs of ROOT/programs, by name.
std::vector<std::string> programs() {
  std::vector<std::string> builds;
  if (DIR *dir = opendir((root + "/programs").c_str())) {
    while (dirent *entry = readdir(dir)) {
      if (entry->d_name[0] != '.') builds.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(builds.begin(), builds.end());
  return builds;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string name = argv[0];
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, "true") == 0) {
    return 0;
  }
  // With --root it runs off the directory given; it mounts and powers off
  // only as a guest's first process.
  const bool beside = argc == 3 && std::strcmp(argv[1], "--root") == 0;
  if (!beside && getpid() != 1) {
    std::fprintf(stderr, "usage: %s --root DIR   (or as a guest's /init)\n",
                 argv[0]);
    return 2;
  }
  if (beside) {
    char *dir = realpath(argv[2], nullptr);
    if (dir == nullptr) {
      std::perror(argv[2]);
      return 2;
    }
    root = dir;
    std::free(dir);
    in_guest = false;
    forced_count = read_forced_count();
    verdicts_and_suites(programs());
    say("@@@ done\n");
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

  forced_count = read_forced_count();
  const std::vector<std::string> builds = programs();
  verdicts_and_suites(builds);
  yama_conditions(builds);
  say("@@@ done\n");
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
