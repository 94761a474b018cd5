#include "checks.h"

#include <elf.h>  // the ELF machines that NO_PEEKUSER names
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "process.h"
#include "settings.h"
#include "symbols.h"
#include "table.h"

namespace {

// The launcher's status for a failure of its own, not the program's.
constexpr int kLauncherFailed = 125;

// What a policy of this machine (Yama's ptrace scopes, or any other)
// refuses that rows need, measured once per suite run with the harness
// probe's "trace": whether a child may ask to be traced, as the program's
// child does, and whether the launcher may read a program's memory, as its
// record does. Each is the reason to skip, or empty where it works or the
// probe cannot tell.
struct Refused {
  std::string traceme;
  std::string reads;
  // Whether the refusal of the trace comes before the launcher sees the
  // request (a seccomp filter around the run, whose error takes precedence
  // over the launcher's notification), so that no mode can answer it.
  bool traceme_unseen = false;
};

// The policy that names a refusal: Yama at scope 2 (only a tracer with
// CAP_SYS_PTRACE) or 3 (no tracing at all), else none that we can tell.
std::string yama_policy() {
  int scope = -1;
  std::ifstream("/proc/sys/kernel/yama/ptrace_scope") >> scope;
  return scope >= 2 ? "Yama ptrace_scope " + std::to_string(scope) : "";
}

const Refused &refused_here() {
  static const Refused refused = [] {
    Refused found;
    const std::string probe = settings().probe;
    const std::string policy = yama_policy();
    // "probe", then the child's "traceme: ok" or "traceme: ERROR".
    const std::string out = run({probe, "trace"}).out;
    const std::string prefix = "probe\ntraceme: ";
    const std::string answer =
        out.rfind(prefix, 0) == 0
            ? out.substr(prefix.size(), out.size() - prefix.size() - 1)
            : "";
    if (!answer.empty() && answer != "ok") {
      found.traceme =
          (policy.empty() ? "PTRACE_TRACEME is refused here"
                          : policy + " refuses PTRACE_TRACEME here") +
          " (" + answer + ")";
    }
    // The child's exec, whose path and arguments are "? []" where the
    // launcher cannot read them.
    const std::string record =
        testing::TempDir() + "calls-probe-" + std::to_string(getpid());
    Outcome observed = run(
        {settings().launcher, "--record", record, "observe", probe, "trace"});
    std::ostringstream calls;
    calls << std::ifstream(record).rdbuf();
    std::remove(record.c_str());
    const std::string lines = calls.str();
    const size_t exec = lines.find("exec child ");
    const std::string read =
        "exec child /dev/null/probe [" + probe + " trace] own-env\n";
    if (!found.traceme.empty() && observed.status == 3 &&
        lines.find("traceme child\n") == std::string::npos) {
      found.traceme_unseen = true;
      found.traceme +=
          ", before the launcher sees the request (it records "
          "no traceme: a seccomp filter around the run answers "
          "first)";
    }
    if (observed.status == 3 && exec != std::string::npos &&
        lines.find(read) == std::string::npos) {
      found.reads = (policy.empty()
                         ? "the launcher cannot read the program's memory here"
                         : policy +
                               " refuses the launcher's reads of the program's "
                               "memory here") +
                    " (it records `" +
                    lines.substr(exec, lines.find('\n', exec) - exec) + "`)";
    }
    return found;
  }();
  return refused;
}

}  // namespace

bool is_root() { return geteuid() == 0; }

const std::string &harness_broken() {
  static const std::string broken = [] {
    // The program's C library must be known: the rows' words and writes
    // are turned into its own.
    // Every table the rows read must be there to read (a copy of the suite
    // elsewhere names each).
    for (const std::string &table :
         {settings().row_sets, settings().outcomes, settings().differences}) {
      if (read_table(table).empty()) return "cannot read the table " + table;
    }
    const std::string &libc = settings().libc;
    if (table_row(settings().c_libraries, "name", libc).empty()) {
      return settings().c_libraries + " has no line for the C library " + libc;
    }
    if (table_row(settings().errors, "library", libc).empty()) {
      return settings().errors + " has no words of the C library " + libc;
    }
    const std::string probe = settings().probe;
    const Outcome got = run({probe});
    if (got.status == 3 && got.out == "probe\n") return std::string();
    return "the harness probe " + probe +
           ", started plainly, ended with status " +
           std::to_string(got.status) + " and wrote `" + got.out + got.err +
           "`, not status 3 and `probe`";
  }();
  return broken;
}

const std::string &observer_refused() {
  static const std::string refused = [] {
    const Observed got = run_observed({settings().probe});
    const std::string why = "no observer of file changes here: ";
    if (!got.cannot.empty()) return why + got.cannot;
    if (got.outcome.status != 3 || got.outcome.out != "probe\n") {
      return why + "the harness probe under it ended with status " +
             std::to_string(got.outcome.status) + ": " +
             got.outcome.err.substr(0, got.outcome.err.find('\n'));
    }
    return std::string();
  }();
  return refused;
}

Refusal refused_for(Needs needs, bool recorded) {
  const Refused &refused = refused_here();
  Refusal found;
  auto add = [&](const char *cause, const std::string &why) {
    found.causes += (found.causes.empty() ? "" : " ") + std::string(cause);
    found.why += (found.why.empty() ? "" : "; ") + why;
  };
  if (((needs & kTrace) || ((needs & kTraceSeen) && refused.traceme_unseen)) &&
      !refused.traceme.empty()) {
    add("trace-refused", refused.traceme);
  }
  if (recorded && !refused.reads.empty()) add("reads-refused", refused.reads);
  return found;
}

std::string without_root(Needs needs) {
  if (is_root()) return "";
  if (needs & kAnotherUid) return "needs root, to run as a uid of its own";
  if ((needs & kRootForSanitizer) && !settings().sanitize.empty()) {
    return "a sanitizer runtime needs /proc, and only root can mount it";
  }
  return "";
}

const std::string &launcher_refused(const std::string &mode) {
  static std::map<std::string, std::string> refused;
  if (auto known = refused.find(mode); known != refused.end()) {
    return known->second;
  }
  const Outcome got = run(
      {settings().launcher, "--libc", settings().libc, mode, settings().probe});
  std::string why;
  if (got.status == kLauncherFailed) {
    why = "the launcher cannot run a program under its filter here: " +
          got.err.substr(0, got.err.find('\n'));
  }
  return refused[mode] = why;
}

std::string reexec_missing(const std::string &program) {
  if (!settings().reexecs) return "";
  static const std::string missing = [&]() -> std::string {
    if (!refused_here().traceme.empty()) {
      return "cannot tell whether the copy re-executes itself: " +
             refused_here().traceme;
    }
    const pid_t child = fork();
    if (child == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execl(program.c_str(), program.c_str(), nullptr);
      _exit(126);
    }
    int status = 0, execs = 0;
    // The first stop is the exec's SIGTRAP; every later exec is an event.
    if (child < 0 || waitpid(child, &status, 0) != child ||
        !WIFSTOPPED(status)) {
      return "cannot trace a start of the copy";
    }
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    int signal = 0;
    while (ptrace(PTRACE_CONT, child, nullptr, signal) == 0 &&
           waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
      const bool exec = status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8);
      execs += exec;
      signal = exec ? 0 : WSTOPSIG(status);
    }
    if (execs > 0) return "";
    // Why: the copy re-executes where it can turn address randomisation
    // off, which a child tries here.
    std::string why = "the copy did not re-execute itself at start-up";
    errno = 0;
    const int persona = personality(0xffffffff);
    if (persona == -1) {
      return why + ": personality is refused here (" + std::strerror(errno) +
             ")";
    }
    if (persona & ADDR_NO_RANDOMIZE) {
      return why + ": address randomisation is already off here";
    }
    const pid_t trial = fork();
    if (trial == 0) {
      _exit(personality(persona | ADDR_NO_RANDOMIZE) == -1 ? errno : 0);
    }
    if (trial > 0 && waitpid(trial, &status, 0) == trial && WIFEXITED(status) &&
        WEXITSTATUS(status) != 0) {
      return why + ": personality(ADDR_NO_RANDOMIZE) is refused here (" +
             std::strerror(WEXITSTATUS(status)) + ")";
    }
    return why;
  }();
  return missing;
}

bool has_peekuser(const std::string &program) {
  constexpr unsigned kNoPeekuser[] = {NO_PEEKUSER};
  const unsigned machine = elf_machine(program);
  return std::find(std::begin(kNoPeekuser), std::end(kNoPeekuser), machine) ==
         std::end(kNoPeekuser);
}
