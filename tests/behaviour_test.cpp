// Starts the program under test as a test runner would, through the
// fault-injection launcher, and checks its exit status, stdout, stderr and the
// system calls the launcher saw, byte for byte, one table row per behaviour.
//
// PTRACE_TEST_PROGRAM names the executable under test and
// PTRACE_TEST_LAUNCHER the launcher (default: the ones built with this suite).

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
#include <fstream>
#include <optional>
#include <sstream>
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

// An error report as perror writes it.
std::string report(const char *message, const char *description) {
  return std::string(message) + ": " + description + "\n";
}
const std::string kMainReadFailed = report(
    "attempting to ptrace from main after thread exit", "No such process");
const std::string kThreadReadFailed =
    report("attempting to ptrace peek from thread", "No such process");

// Calls recorded by the launcher's supervised modes.
const std::string kTracedAndRead = "traceme child\npeek thread\npeek main\n";
const std::string kKilled = kTracedAndRead + "tkill child 9\n";

std::string setting(const char *name, const char *fallback) {
  const char *value = std::getenv(name);
  return value && *value ? value : fallback;
}

// Arguments after the program name; std::nullopt starts the program with an
// empty argument vector.
using Args = std::optional<std::vector<std::string>>;
Args args(std::initializer_list<std::string> list) { return {list}; }
const Args kNoArgv = std::nullopt;
const Args kRun = args({"run"});

struct Outcome {
  int status = -1;  // exit status, or 128 + N for a signal N
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs argv (argv[0] is the path) with stdout and stderr on separate pipes.
Outcome run(const std::vector<std::string> &argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<char *> cargv;
  for (const auto &arg : argv) cargv.push_back(const_cast<char *>(arg.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  if (pid == 0) {
    // Own process group, so that a timeout can also end the traced child.
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execve(cargv[0], cargv.data(), environ);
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
  const char *mode;  // the launcher's mode: which outcome the kernel gives
  int status;
  std::string out;
  std::string err;
  std::optional<std::string> calls;  // only the supervised modes record
};
const std::nullopt_t kNotRecorded = std::nullopt;

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// LeakSanitizer checks at exit by cloning a thread that ptrace-attaches to
// the program's threads: modes that forbid clone kill it, modes that fail it
// make it report a fatal error, and it traces the program under test. The
// program allocates nothing, so the suite turns leak checking off (unless
// ASAN_OPTIONS is already set) and keeps every other sanitizer check.
class Behaviour : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { setenv("ASAN_OPTIONS", "detect_leaks=0", 0); }
};

TEST_P(Behaviour, Outcome) {
  const Case &c = GetParam();
  const std::string record =
      testing::TempDir() + "calls-" + c.name + "-" + std::to_string(getpid());
  std::vector<std::string> argv = {
      setting("PTRACE_TEST_LAUNCHER", DEFAULT_LAUNCHER)};
  if (c.calls) argv.insert(argv.end(), {"--record", record});
  if (!c.args) argv.push_back("--no-argv");
  argv.push_back(c.mode);
  argv.push_back(setting("PTRACE_TEST_PROGRAM", DEFAULT_PROGRAM));
  if (c.args) argv.insert(argv.end(), c.args->begin(), c.args->end());

  Outcome got = run(argv);

  ASSERT_FALSE(got.timed_out) << "still running after " << kTimeout.count()
                              << " s; stdout so far: " << got.out;
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.out, c.out);
  EXPECT_EQ(got.err, c.err);
  if (c.calls) {
    std::ostringstream calls;
    calls << std::ifstream(record).rdbuf();
    EXPECT_EQ(calls.str(), *c.calls);
    std::remove(record.c_str());
  }
}

// What the program writes on each path.
const std::string kWaiting = "waiting for child\n";
const std::string kThreadFailed =
    report("pthread_create", "Resource temporarily unavailable");
const std::string kForkFailed = report("Error: could not fork child process",
                                       "Resource temporarily unavailable");
const std::string kTraceRefused =
    report("Error: could not start trace", "Operation not permitted") +
    kThreadReadFailed;
const std::string kExecFailed =
    report("Exec returned. Whoops!", "No such file or directory") +
    kThreadReadFailed;
const std::string kWaitFailed =
    report("wating for child from thread", "No child processes");

const Args kSeveral = args({"run", "-x", "--", "again"});
const Args k100KiB = args({std::string(100 * 1024, 'x')});

// Native Linux detaches the tracees of an exiting thread, so a plain forced
// run ends with the main thread's read failing; the passing path needs the
// launcher to answer that read. A failing pthread_join cannot be produced
// from outside: joining a live, joinable thread that we created has no
// failure the kernel can inject.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Program, Behaviour, testing::Values(
  //   name                                   arguments  launcher mode             status stdout     stderr           calls
  Case{"skips_without_argument",              args({}),  "plain",                  77,    kSkip,     "",              kNotRecorded},
  Case{"skips_with_empty_argv",               kNoArgv,   "plain",                  77,    kSkip,     "",              kNotRecorded},
  Case{"skip_creates_no_thread_or_process",   args({}),  "no-clone",               77,    kSkip,     "",              kNotRecorded},
  Case{"skip_traces_and_signals_nothing",     args({}),  "observe",                77,    kSkip,     "",              ""},
  Case{"forced_by_run",                       kRun,      "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded},
  Case{"forced_by_empty_string",              args({""}),"plain",                  1,     kProgress, kMainReadFailed, kNotRecorded},
  Case{"forced_by_several",                   kSeveral,  "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded},
  Case{"forced_by_100_KiB_argument",          k100KiB,   "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded},
  Case{"failed_main_read_sends_no_signal",    kRun,      "observe",                1,     kProgress, kMainReadFailed, kTracedAndRead},
  Case{"passes_when_main_keeps_access",       kRun,      "main-read-succeeds",     0,     kProgress, "",              kKilled},
  Case{"word_minus_one_is_a_successful_read", kRun,      "reads-return-minus-one", 0,     kProgress, "",              kKilled},
  Case{"thread_creation_fails",               kRun,      "no-thread",              1,     "",        kThreadFailed,   kNotRecorded},
  Case{"fork_fails",                          kRun,      "no-fork",                1,     "",        kForkFailed,     kNotRecorded},
  Case{"trace_request_refused",               kRun,      "no-traceme",             1,     kProgress, kTraceRefused,   kNotRecorded},
  Case{"exec_fails",                          kRun,      "no-exec",                1,     kProgress, kExecFailed,     kNotRecorded},
  Case{"wait_fails",                          kRun,      "no-wait",                1,     kWaiting,  kWaitFailed,     kNotRecorded}),
  [](const testing::TestParamInfo<Case> &info) { return info.param.name; });
// clang-format on

}  // namespace
