// Starts the program under test as a test runner would and checks its exit
// status, stdout and stderr byte for byte, one table row per behaviour.
//
// PTRACE_TEST_PROGRAM names the executable under test (default: the one
// built alongside this suite).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A run that has not ended by then is killed and fails its case.
constexpr auto kTimeout = 10s;

const std::string kSkip =
    "Skipping test, has race condition with detaching thread\n"
    "Add \"run\" parameter to force test execution\n";
const std::string kProgress = "waiting for child\nptracing child from thread\n";
const std::string kMainReadFailed =
    "attempting to ptrace from main after thread exit: No such process\n";

std::string setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Arguments after the program name; std::nullopt starts the program with an
// empty argument vector.
using Args = std::optional<std::vector<std::string>>;
Args args(std::initializer_list<std::string> list) { return {list}; }
const Args kNoArgv = std::nullopt;

struct Outcome {
  int status = -1;  // exit status, or 128 + N for a signal N
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv (argv[0] is the path) with stdout and stderr on separate pipes.
// An empty argv is passed to execve as {NULL}.
Outcome run(const std::string &path, const std::vector<std::string> &argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<char *> cargv;
  for (const auto &arg : argv) cargv.push_back(const_cast<char *>(arg.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Own process group, so that a timeout can also end the traced child.
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(path.c_str(), cargv.data(), environ);
    _exit(126);
  }
  close(out[1]);
  close(err[1]);

  Outcome outcome;
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[] = {&outcome.out, &outcome.err};
  auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      outcome.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status;
  waitpid(pid, &status, 0);
  outcome.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

struct Case {
  const char *name;
  Args args;
  int status;
  std::string out;
  std::string err;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Behaviour : public testing::TestWithParam<Case> {};

TEST_P(Behaviour, Outcome) {
  const Case &c = GetParam();
  const std::string program = setting("PTRACE_TEST_PROGRAM", DEFAULT_PROGRAM);
  std::vector<std::string> argv;
  if (c.args) {
    argv.push_back(program);
    argv.insert(argv.end(), c.args->begin(), c.args->end());
  }

  Outcome got = run(program, argv);

  ASSERT_FALSE(got.timed_out) << "still running after " << kTimeout.count()
                              << " s; stdout so far: " << got.out;
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
}

// On Linux the tracees of an exiting thread are detached, so every forced
// run ends with the main thread's read failing.
INSTANTIATE_TEST_SUITE_P(
    Program, Behaviour,
    testing::Values(
        // name                    arguments            status  stdout stderr
        Case{"skips_without_argument", args({}), 77, kSkip, ""},
        Case{"skips_with_empty_argv", kNoArgv, 77, kSkip, ""},
        Case{"forced_by_run", args({"run"}), 1, kProgress, kMainReadFailed},
        Case{"forced_by_empty_string", args({""}), 1, kProgress,
             kMainReadFailed},
        Case{"forced_by_several", args({"run", "-x", "--", "again"}), 1,
             kProgress, kMainReadFailed},
        Case{"forced_by_100_KiB_argument", args({std::string(100 * 1024, 'x')}),
             1, kProgress, kMainReadFailed}),
    [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
