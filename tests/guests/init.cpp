// The first process of a test guest, and its /bin/true: a static program
// that, started as /init, mounts what the program needs, runs each program
// the initramfs holds in /programs once without an argument and five times
// with "run", then, where the initramfs holds the behaviour suite in /suite,
// the suite against each program; writes each outcome to the console
// between markers, and powers the guest off. Started under any name ending
// in "true", it exits 0.
//
// An outcome reads, with stdout and stderr copied as they came:
//   @@@ BUILD RUN status N
//   @@@ stdout
//   ...
//   @@@ stderr
//   ...
//   @@@ end
// and the suite's outcome the same way, with "suite" for RUN, after a line
// "@@@ verdicts done".

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../pipes.h"

namespace {

constexpr int kForcedRuns = 5;

void say(const std::string &text) {
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

// Runs path with argv, stdout and stderr on pipes of their own; returns
// the wait status.
int run(const char *path, char *const argv[], char *const env[],
        std::string *out, std::string *err) {
  int pipes[2][2];
  if (pipe(pipes[0]) != 0 || pipe(pipes[1]) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[0][1], STDOUT_FILENO);
    dup2(pipes[1][1], STDERR_FILENO);
    for (auto &p : pipes) close(p[0]), close(p[1]);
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

void report(const std::string &build, const char *label, int status,
            const std::string &out, const std::string &err) {
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  say("@@@ " + build + " " + label + " status " + std::to_string(code) +
      "\n@@@ stdout\n" + out + "@@@ stderr\n" + err + "@@@ end\n");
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
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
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
  char path_var[] = "PATH=/bin:/usr/bin";
  char *const env[] = {path_var, nullptr};
  for (const std::string &build : builds) {
    std::string path = "/programs/" + build;
    char *skip_argv[] = {path.data(), nullptr};
    std::string out, err;
    report(build, "skip", run(path.c_str(), skip_argv, env, &out, &err), out,
           err);
    for (int i = 0; i < kForcedRuns; ++i) {
      char run_arg[] = "run";
      char *forced_argv[] = {path.data(), run_arg, nullptr};
      out.clear();
      err.clear();
      int status = run(path.c_str(), forced_argv, env, &out, &err);
      report(build, "forced", status, out, err);
    }
  }
  say("@@@ verdicts done\n");

  char suite[] = "/suite/suite";
  if (access(suite, X_OK) == 0) {
    for (const std::string &build : builds) {
      std::string program = "PTRACE_TEST_PROGRAM=/programs/" + build;
      char tmp[] = "TEST_TMPDIR=/tmp/";
      char *const suite_env[] = {path_var, program.data(), tmp, nullptr};
      char *suite_argv[] = {suite, nullptr};
      std::string out, err;
      int status = run(suite, suite_argv, suite_env, &out, &err);
      report(build, "suite", status, out, err);
    }
  }
  say("@@@ done\n");
  sync();
  reboot(RB_POWER_OFF);
  return 0;
}
