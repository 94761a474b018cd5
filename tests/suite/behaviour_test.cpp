// Starts the program under test as a test runner would, and checks its exit
// status, stdout, stderr and the system calls the launcher saw, byte for byte,
// one table row per behaviour. A row runs the program either through the
// fault-injection launcher in one of its modes, or under a real condition (a
// tracer, a root, a limit) with no launcher at all.
//
// This file holds the table, its tests and main. The rest is in suite/:
// process.h runs a command and collects its outcome, symbols.h reads the
// program's ELF file, conditions.h makes the real conditions, checks.h
// measures once per run what this machine lets the rows do, and settings.h
// reads the PTRACE_TEST_* variables that change what the suite runs.
//
// Every skip names its causes (tests/tables/skip-causes) in the XML report's
// property "skip", from which tests/report judges it. `behaviour_test
// --rows` prints the table as JSON instead of running it, its reports and
// records as the build's C library writes them.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "checks.h"
#include "conditions.h"
#include "mode_names.h"
#include "process.h"
#include "settings.h"
#include "symbols.h"
#include "table.h"

namespace {

using namespace std::chrono_literals;

// Skips the running test, naming its causes (tests/tables/skip-causes, blank-
// separated) in the report's property "skip" for tests/report to judge;
// the streamed text says what was lacking. Used with braces around it.
#define SKIP_FOR(causes) \
  if (testing::Test::RecordProperty("skip", causes); true) GTEST_SKIP()

// Arguments after the program name; std::nullopt starts the program with an
// empty argument vector.
using Args = std::optional<std::vector<std::string>>;
Args args(std::initializer_list<std::string> list) { return {list}; }
const Args kNoArgv = std::nullopt;
const Args kRun = args({"run"});

// What a row runs the program under: a launcher mode, by a name the
// launcher accepts (a row that names another does not compile), or a real
// condition.
struct Under {
  consteval Under(const char *mode) : mode(mode) {
    if (!is_mode_name(mode)) throw "not one of the launcher's modes";
  }
  constexpr Under(const Real &real) : real(&real) {}
  const char *mode = nullptr;
  const Real *real = nullptr;
};

// How the program's child ends where no launcher watches the run (in a
// watched run the record says it): a forced run's child, released when the
// thread that traced it exits, runs /bin/true to its end.
const char *const kChildExits0 = "child exits 0\n";
const char *const kChildExits1 = "child exits 1\n";
const char *const kNoChild = "";
// proot lets the child go with its exec stop's SIGTRAP still to come, which
// kills it.
const char *const kChildTrapped = "child killed 5\n";

struct Case {
  const char *name;
  Args args;
  Under under;
  int status;
  std::string out;
  std::string err;
  std::optional<std::string> calls;  // only the supervised modes record
  Stdout to;
  Needs needs;
  const char *child = kChildExits0;  // checked where no launcher watches
};
const std::nullopt_t kNotRecorded = std::nullopt;

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

namespace fs = std::filesystem;

// proot 5.1.0 on 32-bit ARM cannot run the traced child's exec: its loader
// ends the child with its failure status, 182, so the thread's wait
// collects an exit instead of the exec stop, and the thread's read of the
// gone child fails.
const char *const kProotOnArm32 =
    "attempting to ptrace peek from thread: No such process\n";
const char *const kProotChildOnArm32 = "child exits 182\n";

// What the probe measures where each condition takes effect.
constexpr Bite kTraceRefusedBite = {"trace",
                                    "traceme: Operation not permitted\n"};
constexpr Bite kTraceAnsweredBite = {"trace", "traceme: ok\n"};
constexpr Bite kNoTrueBite = {"exec", "exec: No such file or directory\n"};
constexpr Bite kTrue0644Bite = {"exec", "exec: Permission denied\n"};
constexpr Bite kNoThreadBite = {"tasks",
                                "thread: Resource temporarily unavailable\n"};
constexpr Bite kNoForkBite = {
    "tasks", "thread: ok\nfork: Resource temporarily unavailable\n"};
constexpr Bite kTasksOkBite = {"tasks", "thread: ok\nfork: ok\n"};

// The real conditions (suite/conditions.h), a constant each for the rows to
// name; `--rows` prints each with its bite, which tests/beside/run reads.
// clang-format off
const Real kStrace          = {"strace -f",              under_strace,      kTraceRefusedBite,  kNothing,          true,  "", ""};
const Real kRootWithoutTrue = {"root without /bin/true", in_root<0>,        kNoTrueBite,        kRootForSanitizer, false, "", ""};
const Real kRootTrue0644    = {"root, /bin/true 0644",   in_root<0644>,     kTrue0644Bite,      kRootForSanitizer, false, "", ""};
const Real kNproc1          = {"RLIMIT_NPROC 1",         at_nproc<1>,       kNoThreadBite,      kAnotherUid,       false, "", ""};
const Real kNproc2          = {"RLIMIT_NPROC 2",         at_nproc<2>,       kNoForkBite,        kAnotherUid,       false, "thread",  "TSan's runtime starts a thread of its own, which takes the fork's place"};
const Real kAs8MiB          = {"RLIMIT_AS 8 MiB",        in_8_MiB,          kNoThreadBite,      kNothing,          false, "address thread undefined", "the sanitizer runtime maps its shadow memory, or its libraries, before the program starts"};
const Real kProot           = {"proot",                  under_proot,       kTraceAnsweredBite, kNothing,          true,  "thread",  "TSan's runtime cannot map its shadow memory under proot", kProotOnArm32, kProotChildOnArm32};
const Real kGdbClearsFlag   = {"gdb clears the flag",    with_flag_cleared, {},                 kNothing,          true,  "", ""};
// clang-format on

// The environment this run of the table gives each row's program: where
// its streams go (Streams; stdout "socket": a connected stream socket that
// the suite reads, in place of the row's pipe) and how it starts, from
// PTRACE_TEST_STDOUT, PTRACE_TEST_STDERR and PTRACE_TEST_START (path: by
// its bare file name, found on PATH with its directory first; argv0: by
// its path, with kArgv0 as argv[0]; usr: by the path of a copy under /usr,
// UsrCopy; shell: a run that no launcher watches, with the environment the
// suite was started with, without the suite's variables, as a user's shell
// starts the program). None of them set is the table's default
// environment.
struct Environment {
  std::string out = settings().out;
  std::string err = settings().err;
  std::string start = settings().start;

  // The variables that are set, as "PTRACE_TEST_STDOUT=closed".
  std::string named() const {
    std::string text;
    for (const auto &[name, value] :
         {std::pair{"STDOUT", &out}, {"STDERR", &err}, {"START", &start}}) {
      if (value->empty()) continue;
      text += (text.empty() ? "" : " ") + std::string("PTRACE_TEST_") + name +
              "=" + *value;
    }
    return text;
  }
  bool known() const {
    auto one_of = [](const std::string &value,
                     const std::vector<std::string> &values) {
      return value.empty() ||
             std::find(values.begin(), values.end(), value) != values.end();
    };
    return one_of(out, {"null", "closed", "full", "socket"}) &&
           one_of(err, {"closed", "full"}) &&
           one_of(start, {"path", "argv0", "usr", "shell"});
  }
  // Whether its stdout is one that gives its reader nothing.
  bool stdout_lost() const { return !out.empty() && out != "socket"; }
};

const Environment &environment() {
  static const Environment environment;
  return environment;
}

// Whether the program may re-execute itself at start-up: the build's
// runtime may (RUNTIME_REEXECS, from tests/tables/builds), or it is the
// copy that does (PTRACE_TEST_REEXECS=1).
bool reexec_allowed() {
  return settings().runtime_reexecs || settings().reexecs;
}

// The sanitizer runtimes' options for the program's runs (each unless its
// variable is already set), every other sanitizer check kept:
// - LeakSanitizer checks at exit by cloning a thread that ptrace-attaches
//   to the program's threads: modes that forbid clone kill it, modes that
//   fail it make it report a fatal error, and it traces the program under
//   test. The program allocates nothing, so leak checking is off.
// - ThreadSanitizer sleeps 1 s in every process's exit, so that threads
//   still running may report first; the program's thread has ended before
//   its exit and its child has none, so the sleep only waits.
void set_sanitizer_options() {
  setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
  setenv("TSAN_OPTIONS", "atexit_sleep_ms=0", 0);
}

// The variables that the suite's runner and the suite itself put in its
// environment (PTRACE_TEST_*, GTEST_*, and ASAN_OPTIONS and TSAN_OPTIONS,
// which the suite sets for a sanitizer's runtime, where the build has
// none), by name.
std::vector<std::string> suite_variables() {
  std::vector<std::string> names;
  for (char **var = environ; *var; ++var) {
    const std::string_view text = *var;
    const std::string name(text.substr(0, text.find('=')));
    if (name.starts_with("PTRACE_TEST_") || name.starts_with("GTEST_") ||
        ((name == "ASAN_OPTIONS" || name == "TSAN_OPTIONS") &&
         settings().sanitize.empty())) {
      names.push_back(name);
    }
  }
  return names;
}

// The argv[0] of a start under another name: nothing like the file's name,
// with a login shell's leading '-', a space and no slash.
const char *const kArgv0 = "-ptrace test, renamed";

// The program as the rows start it: the build's, or under start:usr the
// copy that main makes before the first row.
std::string &started_program() {
  static std::string program = settings().program;
  return program;
}

// A copy of the program under /usr, as an installed test is started from
// there (/usr/libexec/installed-tests/...): in a directory of its own under
// /usr/libexec (/usr/lib where there is none), made for this run of the
// suite alone and removed when it ends, however it ends. Making it needs
// root.
class UsrCopy {
 public:
  explicit UsrCopy(const std::string &from) {
    const char *const parent =
        fs::is_directory("/usr/libexec") ? "/usr/libexec" : "/usr/lib";
    std::string made = std::string(parent) + "/ptrace_after_thread_exit.XXXXXX";
    if (!mkdtemp(made.data())) {
      why = "cannot make a directory under " + std::string(parent) +
            " for the program's copy: " + std::strerror(errno) +
            (is_root() ? "" : " (root can)");
      return;
    }
    dir = made;
    remove_when_this_process_ends();
    std::error_code error;
    fs::permissions(dir, fs::perms(0755), error);
    const fs::path copy = dir / fs::path(from).filename();
    if (!error && fs::copy_file(from, copy, error)) {
      fs::permissions(copy, fs::perms(0755), error);
    }
    if (error) {
      why = "cannot copy the program to " + copy.string() + ": " +
            error.message();
      return;
    }
    program = copy.string();
  }
  ~UsrCopy() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
  UsrCopy(const UsrCopy &) = delete;
  UsrCopy &operator=(const UsrCopy &) = delete;

  std::string program;  // the copy's path; empty where it cannot be made
  std::string why;      // why not

 private:
  // A process of its own, in a session of its own (so that a runner that
  // ends the suite's process group leaves it), waits for the end of a pipe
  // that only this process holds, then removes the directory: after a
  // SIGKILL or a crash of the suite too.
  void remove_when_this_process_ends() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    if (fork() == 0) {
      setsid();
      close(ends[1]);
      const int null = open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2}) dup2(null, fd);
      char byte;
      while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      _exit(0);
    }
    close(ends[0]);
  }

  fs::path dir;
};

// The program's C library, its line of tests/tables/c-libraries: the rows'
// words and writes, glibc's, are turned into its own.
const TableRow &c_library() {
  static const TableRow line =
      table_row(settings().c_libraries, "name", settings().libc);
  return line;
}

// A library's words for the errors the program reports
// (kernel-ci/errors), by error name.
std::map<std::string, std::string> error_texts(const std::string &library) {
  std::map<std::string, std::string> texts;
  for (const TableRow &row : read_table(settings().errors)) {
    if (row.at("library") == library) texts[row.at("error")] = row.at("text");
  }
  return texts;
}

std::string replaced(std::string text, const std::string &from,
                     const std::string &to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What a row expects on the platform the suite runs on, where that is not
// Linux's answer (tests/tables/differences): the program's status and
// lines, by their outcome of kernel-ci/outcomes (unless this build's
// sanitizer keeps the row's own: `own`), under a real condition what the
// probe measures there, and why. `broken` says what of the line the suite
// does not know.
struct Difference {
  bool own = false;
  int status = 0;
  std::string out;
  std::string err;
  std::optional<Bite> bite;
  Needs needs = kNothing;       // what that outcome needs of the machine
  std::string child_line;       // how the program's child ends there
  const char *child = nullptr;  // that line, where the table names one
  std::string why;
  std::string broken;
};

// The lines of an outcome as kernel-ci/outcomes writes them: stdout
// "progress" (both progress lines) or "-", stderr with "\n" between lines.
std::string outcome_text(std::string cell) {
  if (cell == "-") return "";
  if (cell == "progress")
    return "waiting for child\nptracing child from thread\n";
  for (size_t at; (at = cell.find("\\n")) != std::string::npos;) {
    cell.replace(at, 2, "\n");
  }
  return cell + "\n";
}

// The difference of row `name` on this platform, if the table has one.
std::optional<Difference> difference_for(const std::string &name) {
  static const std::map<std::string, Difference> here = [] {
    std::map<std::string, Difference> found;
    const std::vector<TableRow> outcomes = read_table(settings().outcomes);
    const std::map<std::string, Bite> bites = {{"no-thread", kNoThreadBite},
                                               {"no-fork", kNoForkBite},
                                               {"tasks-ok", kTasksOkBite}};
    for (const TableRow &row : read_table(settings().differences)) {
      if (row.at("platform") != settings().platform &&
          row.at("platform") != settings().libc) {
        continue;
      }
      Difference &d = found[row.at("row")];
      d.why = row.count("why") ? row.at("why") : "";
      // The builds that keep the row's own outcome, by sanitizer.
      const std::string ours = "," + settings().sanitize + ",";
      std::istringstream except(row.at("except"));
      for (std::string sanitizer; std::getline(except, sanitizer, ',');) {
        const bool built_with =
            ours.find("," + sanitizer + ",") != std::string::npos;
        if (sanitizer != "-" && built_with) d.own = true;
      }
      const auto outcome = std::find_if(
          outcomes.begin(), outcomes.end(), [&](const TableRow &o) {
            return o.at("outcome") == row.at("outcome");
          });
      if (outcome == outcomes.end()) {
        d.broken = "kernel-ci/outcomes has no outcome " + row.at("outcome");
      } else {
        d.status = std::stoi(outcome->at("status"));
        d.out = outcome_text(outcome->at("stdout"));
        d.err = outcome_text(outcome->at("stderr"));
        // An outcome that gets to the wait has traced the child; one that
        // needs PTRACE_PEEKUSER has the thread's read succeed.
        if (d.out.starts_with("waiting for child\n")) d.needs |= kTrace;
        if (outcome->at("arch") == "peekuser") d.needs |= kThreadRead;
      }
      if (const std::string &child = row.at("child"); child != "-") {
        d.child_line = "child " + replaced(child, "-", " ") + "\n";
        d.child = d.child_line.c_str();
      }
      if (const std::string &bite = row.at("bite"); bite != "-") {
        if (bites.count(bite)) {
          d.bite = bites.at(bite);
        } else {
          d.broken = "the suite measures no bite named " + bite;
        }
      }
    }
    return found;
  }();
  const auto it = here.find(name);
  if (it == here.end()) return std::nullopt;
  return it->second;
}

// The rows that PTRACE_TEST_ROWS names ("all" or unset: every row), of
// `every` row of the table: sets of tests/tables/row-sets joined by commas,
// "all" for every row, and -SET for leaving that set's rows out of the others;
// std::nullopt for every row. A set that the table lacks is named in
// *unknown.
std::optional<std::vector<std::string>> planned_rows(
    const std::vector<std::string> &every, std::string *unknown) {
  const std::string sets = settings().rows;
  if (sets == "all") return std::nullopt;
  const std::vector<TableRow> table = read_table(settings().row_sets);
  std::vector<std::string> rows, left_out;
  std::istringstream names(sets);
  for (std::string name; std::getline(names, name, ',');) {
    const bool leave_out = name.rfind('-', 0) == 0;
    if (leave_out) name.erase(0, 1);
    std::vector<std::string> &into = leave_out ? left_out : rows;
    if (name == "all" && !leave_out) {
      into.insert(into.end(), every.begin(), every.end());
      continue;
    }
    auto set = std::find_if(table.begin(), table.end(), [&](const TableRow &r) {
      return r.count("set") && r.at("set") == name;
    });
    if (set == table.end()) {
      *unknown += (unknown->empty() ? "" : ", ") + name;
      continue;
    }
    std::istringstream words(set->count("rows") ? set->at("rows") : "");
    into.insert(into.end(), std::istream_iterator<std::string>(words), {});
  }
  std::erase_if(rows, [&](const std::string &row) {
    return std::find(left_out.begin(), left_out.end(), row) != left_out.end();
  });
  return rows;
}

// A start through PATH: the bare file name, its directory first on PATH.
std::string found_on_path(const std::string &file, Streams *streams) {
  const fs::path path = fs::absolute(file);
  streams->path_dir = path.parent_path().string();
  return path.filename().string();
}

// What keeps a row from running here: its skip's causes
// (tests/tables/skip-causes) and what was lacking. No causes where nothing
// does.
struct Unmet {
  std::string causes;
  std::string why;
};

// What the row needs of the machine: its own needs and its condition's.
Needs needs_of(const Case &c) {
  return c.needs | (c.under.real ? c.under.real->needs : kNothing);
}

// Whether a row is judged against the refusal of its environment (a
// refusing profile's forced outcome, PTRACE_TEST_REFUSED_*) rather than
// skipped: a forced run that gets past its fork, under a launcher mode or a
// real condition whose tool traces nothing itself. The profile refuses the
// child's trace request before anything else, and the thread's read before
// the main thread reads, so every run that reaches the thread's read,
// whatever the mode answers or holds later, gives the refusal's outcome
// and, through the profile, the same record; a run whose thread stops at
// its wait (it fails, or never returns) gives its own, with the child's
// report of the refusal beside it (refused_here).
bool judged_by_refusal(const Case &c) {
  return !settings().refused_status.empty() &&
         (needs_of(c) & (kTrace | kTraceSeen)) &&
         !(c.under.real && c.under.real->tracer) &&
         c.out.starts_with("waiting for child\n");
}

// Whether the row's thread gets to its read (it says so first).
bool thread_reads(const Case &c) {
  return c.out.find("ptracing child from thread") != std::string::npos;
}

// The record of a forced run whose trace a profile refuses (below, with
// the other records): `err` is the outcome's two lines, and the thread
// gets to its read or stops at its wait.
std::string refused_record(const std::string &err, bool reads);

// What the row needs that this machine or this build of the program cannot
// give it.
Unmet unmet_needs(const Case &c, const std::string &program) {
  const Needs needs = needs_of(c);
  if ((needs & kThreadRead) && !has_peekuser(program)) {
    return {"no-peekuser",
            "cannot hold here: Linux has no PTRACE_PEEKUSER on this "
            "architecture, so the thread's read fails with EIO"};
  }
  if (Refusal refused = refused_for(needs, c.calls.has_value());
      !refused.causes.empty() && !judged_by_refusal(c)) {
    return {refused.causes, refused.why};
  }
  if (std::string why = reexec_missing(program); !why.empty()) {
    return {"reexec-missing", why};
  }
  return {};
}

// How a row starts its program: the command line, the program's file as
// the command starts it, and the lines and files that a real condition's
// own harness adds to stderr and to the files changed.
struct Command {
  std::optional<Scratch> scratch;  // a real condition's files, for the row
  std::vector<std::string> argv;
  std::string exe;
  std::string harness_lines;
  std::vector<std::string> harness_files;
};

// Makes the command of a row under a real condition: the first of its ways
// that can be made here and takes effect. Unmet where none does.
Unmet real_command(const Case &c, const std::string &program,
                   const Environment &env, Streams *streams, Command *command) {
  const Real &real = *c.under.real;
  if (std::string why = without_root(needs_of(c)); !why.empty()) {
    return {"not-root", real.name + std::string(": ") + why};
  }
  std::string skip;
  const std::vector<Way> ways =
      real.ways(command->scratch.emplace(), {program, settings().probe}, &skip);
  std::optional<Way> way;
  const std::optional<Difference> differs = difference_for(c.name);
  const Bite bite = differs && differs->bite ? *differs->bite : real.bite;
  if (!ways.empty()) way = working_way(ways, bite, &skip);
  if (!way) return {"not-made", real.name + std::string(": ") + skip};
  command->exe = env.start == "path" ? found_on_path(way->in.program, streams)
                                     : way->in.program;
  command->argv = command_line(*way, command->exe);
  command->harness_lines = way->own_lines;
  command->harness_files = way->own_files;
  return {};
}

// Makes the command of a row under a launcher mode, which records its calls
// in the file `record` where the row checks them. Unmet where the launcher
// cannot run here.
Unmet launcher_command(const Case &c, const std::string &program,
                       const std::string &record, const Environment &env,
                       Streams *streams, Command *command) {
  if (const std::string &why = launcher_refused(c.under.mode); !why.empty()) {
    return {"launcher-refused", why};
  }
  std::vector<std::string> &argv = command->argv;
  argv = {settings().launcher};
  if (c.calls) argv.insert(argv.end(), {"--record", record});
  if (!c.args) argv.push_back("--no-argv");
  if (env.start == "argv0") argv.insert(argv.end(), {"--argv0", kArgv0});
  // A runner's own argv[0], replayed (environments/recorded.py).
  if (!settings().argv0.empty()) {
    argv.insert(argv.end(), {"--argv0", settings().argv0});
  }
  if (env.start == "path") argv.push_back("--path");
  if (!streams->unset.empty()) argv.push_back("--own-env");
  if (reexec_allowed()) argv.push_back("--allow-reexec");
  argv.insert(argv.end(), {"--libc", settings().libc});
  command->exe =
      env.start == "path" ? found_on_path(program, streams) : program;
  argv.insert(argv.end(), {c.under.mode, command->exe});
  return {};
}

// Unmet where the row's stdout goes to a terminal and none can be opened.
Unmet terminal_missing(Stdout to) {
  if (to != Stdout::terminal) return {};
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) {
    return {"no-terminal",
            std::string("no pseudo-terminal here: posix_openpt: ") +
                std::strerror(errno)};
  }
  close(master);
  return {};
}

// Makes the row's command: under its real condition or through the
// launcher, with the row's arguments, and with a terminal where its stdout
// goes to one. Unmet at the first of them that cannot be had here.
Unmet make_command(const Case &c, const std::string &program,
                   const std::string &record, const Environment &env,
                   Streams *streams, Command *command) {
  const Unmet unmet =
      c.under.real
          ? real_command(c, program, env, streams, command)
          : launcher_command(c, program, record, env, streams, command);
  if (!unmet.causes.empty()) return unmet;
  if (c.args) {
    command->argv.insert(command->argv.end(), c.args->begin(), c.args->end());
  }
  return terminal_missing(c.to);
}

// Runs the row's command, under the observer where `observed`, and takes
// out of its stderr the lines that a real condition's harness adds.
Observed run_command(const Command &command, Stdout to, const Streams &streams,
                     bool observed) {
  Observed observation;
  if (observed) {
    observation = run_observed(command.argv, to, streams);
  } else {
    observation.outcome = run(command.argv, to, streams);
  }
  Outcome &got = observation.outcome;
  got.err = without_lines(got.err, command.harness_lines);
  return observation;
}

// The row's expectation under the refusal of its environment
// (judged_by_refusal): the child's trace refused, it reports that and
// exits 1. A thread that gets to its read finds the refusal too, and the
// run ends with the refusal's outcome; one that stops at its wait ends as
// the row does, the child's report in its stderr (written by another
// process, in no order with the thread's lines: interleaved).
Case refused_here(const Case &c) {
  Case expected = c;
  const std::string err = outcome_text(settings().refused_err);
  const std::string child_line = err.substr(0, err.find('\n') + 1);
  expected.child = kChildExits1;
  if (thread_reads(c)) {
    expected.status = std::stoi(settings().refused_status);
    expected.out = outcome_text(settings().refused_out);
    expected.err = err;
  } else {
    expected.err = child_line + c.err;
  }
  if (c.calls) expected.calls = refused_record(err, thread_reads(c));
  return expected;
}

// A report in glibc's words, in the program's library's: each error's
// text, and pthread_create's error where the kernel refuses its clone with
// EPERM. Reports end in ": TEXT" and a newline, however a record quotes
// that newline.
std::string in_own_words(std::string text, const char *newline) {
  const TableRow &own_line = c_library();
  const auto glibc = error_texts("glibc"), own = error_texts(settings().libc);
  const auto text_of = [](const std::map<std::string, std::string> &texts,
                          const std::string &name) {
    const auto it = texts.find(name);
    return it == texts.end() ? name : it->second;
  };
  const std::string eperm = own_line.count("clone_eperm")
                                ? own_line.at("clone_eperm")
                                : std::string("EPERM");
  text = replaced(text, "pthread_create: " + text_of(glibc, "EPERM") + newline,
                  "pthread_create: @" + eperm + newline);
  for (const auto &[name, words] : glibc) {
    text = replaced(text, ": " + words + newline, ": @" + name + newline);
  }
  for (const auto &[name, words] : glibc) {
    text = replaced(text, ": @" + name + newline,
                    ": " + text_of(own, name) + newline);
  }
  return text;
}

// The writes in which the program's C library puts a report, "MESSAGE:
// TEXT" and `newline` (as the text has a newline written): the whole, or
// perror's five pieces where its line says so.
std::vector<std::string> report_writes(const std::string &report,
                                       const std::string &newline) {
  const TableRow &own = c_library();
  const bool pieces = own.count("perror") && own.at("perror") == "pieces";
  const std::string line =
      report.ends_with(newline)
          ? report.substr(0, report.size() - newline.size())
          : report;
  const size_t colon = line.rfind(": ");
  if (!pieces || !report.ends_with(newline) || colon == std::string::npos) {
    return {report};
  }
  return {line.substr(0, colon), ":", " ", line.substr(colon + 2), newline};
}

// Whether `got` is the lines of `expected` as processes that nothing orders
// write them: each line's writes in their order, the lines in any order,
// and the writes of two lines interleaved where the library writes a line
// in pieces.
bool interleaved(const std::string &expected, const std::string &got) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(expected);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(report_writes(line + "\n", "\n"));
  }
  // The writes of each line made so far, and where in `got` that leaves.
  std::vector<size_t> done(lines.size(), 0);
  std::set<std::pair<std::vector<size_t>, size_t>> tried;
  const auto from = [&](auto &self, size_t at) -> bool {
    if (!tried.insert({done, at}).second) return false;
    bool all = true;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (done[i] == lines[i].size()) continue;
      all = false;
      const std::string &next = lines[i][done[i]];
      if (got.compare(at, next.size(), next) != 0) continue;
      ++done[i];
      const bool fits = self(self, at + next.size());
      --done[i];
      if (fits) return true;
    }
    return all && at == got.size();
  };
  return from(from, 0);
}

// A record in glibc's writes, in the library's: perror's report a write or
// five pieces, and the first lines to stdout together or apart (the rest
// never written where the first write fails: `stdout_fails`).
std::string in_own_writes(const std::string &record, bool stdout_fails) {
  const TableRow &own = c_library();
  const bool apart =
      own.count("first_lines") && own.at("first_lines") == "apart";
  std::istringstream lines(in_own_words(record, "\\n\""));
  std::string out;
  bool first_stdout = true;
  for (std::string line; std::getline(lines, line);) {
    // write WHO STREAM "BYTES"
    const size_t quote = line.find(" \"");
    const std::string head = line.substr(0, quote + 1);
    const std::string bytes =
        quote == std::string::npos ? "" : line.substr(quote + 2);
    const bool write = line.rfind("write ", 0) == 0 && bytes.ends_with('"');
    const std::string body =
        write ? bytes.substr(0, bytes.size() - 1) : std::string();
    if (write && head.ends_with(" 2 ")) {
      for (const std::string &piece : report_writes(body, "\\n")) {
        out += head + "\"" + piece + "\"\n";
      }
      continue;
    }
    if (write && apart && first_stdout && head.ends_with(" 1 ")) {
      first_stdout = false;
      const size_t end = body.find("\\n");
      if (end != std::string::npos && end + 2 < body.size()) {
        out += head + "\"" + body.substr(0, end + 2) + "\"\n";
        if (!stdout_fails) out += head + "\"" + body.substr(end + 2) + "\"\n";
        continue;
      }
    }
    out += line + "\n";
  }
  return out;
}

// What the row expects of this program in this environment: on this
// platform and C library, then under this environment's refusal.
// The row as it is on this platform and C library: the outcome that
// tests/tables/differences gives it there, and what that outcome needs.
Case as_here(const Case &c) {
  Case here = c;
  if (const std::optional<Difference> differs = difference_for(c.name);
      differs && !differs->own) {
    here.status = differs->status;
    here.out = differs->out;
    here.err = differs->err;
    if (differs->child) here.child = differs->child;
    here.needs = c.needs | differs->needs;
  }
  return here;
}

Case expected_here(const Case &c, const std::string &program,
                   const Environment &env) {
  Case expected = judged_by_refusal(c) ? refused_here(c) : c;
  if (const Real *real = c.under.real;
      real && real->arm32_err && elf_machine(program) == EM_ARM) {
    expected.err = real->arm32_err;
    if (real->arm32_child) expected.child = real->arm32_child;
  }
  // A reader of a stream on /dev/null, closed or full gets nothing, and of
  // a socket every byte; the status and the calls stay the program's own.
  if (env.stdout_lost()) expected.out = "";
  if (!env.err.empty()) expected.err = "";
  // The rows are written in glibc's words and writes.
  expected.err = in_own_words(expected.err, "\n");
  if (expected.calls) {
    const bool stdout_fails = env.out == "closed" || env.out == "full";
    expected.calls = in_own_writes(*expected.calls, stdout_fails);
  }
  return expected;
}

// The calls that the launcher recorded in the file `record`, which goes.
void expect_calls(const Case &expected, const std::string &record) {
  std::ostringstream got_calls;
  got_calls << std::ifstream(record).rdbuf();
  std::string got = got_calls.str();
  // The re-executing copy re-executes itself at every start; a runtime
  // that may (the build's runtime_reexecs) does where its address space
  // needs it. The launcher allows no other re-exec (reexec_allowed).
  const std::string reexec = "reexec main\n";
  if (settings().reexecs) {
    EXPECT_TRUE(got.starts_with(reexec))
        << "the copy's re-exec at start-up is not in the record";
  }
  if (reexec_allowed() && got.starts_with(reexec)) got.erase(0, reexec.size());
  EXPECT_EQ(*expected.calls, got);
  std::remove(record.c_str());
}

// What the observer saw of a run that no launcher watched: no file changed
// but the harness's own (and a build's coverage counts), the program's
// child ended as expected, and nothing of the run still runs.
void expect_observed(Observed observation, const Case &expected,
                     const Command &command, bool coverage) {
  EXPECT_EQ("", observation.cannot) << "the observer failed";
  for (const std::string &own : command.harness_files) {
    observation.changed = without_lines(observation.changed, own);
  }
  if (coverage) {
    observation.changed = without_coverage_counts(observation.changed);
  }
  EXPECT_EQ("", observation.changed)
      << "the run changed files, with no launcher watching it";
  EXPECT_EQ(expected.child, children_ends(observation, command.exe))
      << "how the program's child ended, with no launcher watching it";
  EXPECT_EQ(0, observation.running)
      << "processes of the run still ran 2 s after it had ended";
}

class Behaviour : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { set_sanitizer_options(); }
};

TEST_P(Behaviour, Outcome) {
  const Case &c = GetParam();
  const std::string program = started_program();
  const std::string record =
      testing::TempDir() + "calls-" + c.name + "-" + std::to_string(getpid());
  const Environment &env = environment();
  ASSERT_TRUE(env.known()) << "no such environment: " << env.named();
  ASSERT_EQ("", harness_broken()) << "the harness is broken";
  ASSERT_TRUE(env.out.empty() || c.to == Stdout::pipe)
      << "the row puts stdout on a file or terminal of its own, which "
      << env.named() << " replaces: leave it out of that environment's rows";
  // A run that no launcher watches runs under the observer of file changes,
  // where it can be made.
  const bool unwatched =
      c.under.real || std::string_view(c.under.mode) == "plain";
  Streams streams = {env.out == "socket" ? "" : env.out, env.err, "",
                     env.start == "shell" && unwatched
                         ? suite_variables()
                         : std::vector<std::string>{}};
  const Stdout to = env.out == "socket" ? Stdout::socket : c.to;
  const std::optional<Difference> differs = difference_for(c.name);
  ASSERT_EQ("", differs ? differs->broken : "")
      << "tests/tables/differences names what the suite does not know";
  // A row that differs here says so in every failure.
  std::optional<testing::ScopedTrace> differs_here;
  if (differs) {
    differs_here.emplace(
        __FILE__, __LINE__,
        "on " + settings().platform +
            ", as tests/tables/differences says: " + differs->why);
  }
  const Case here = as_here(c);
  if (Unmet unmet = unmet_needs(here, program); !unmet.causes.empty()) {
    SKIP_FOR(unmet.causes) << unmet.why;
  }
  if (const Real *real = c.under.real) {
    ASSERT_FALSE(leaves_out(*real))
        << real->name
        << " leaves out a build with -fsanitize=" << settings().sanitize
        << ", and the row still ran: " << real->why;
  }
  Command command;
  if (Unmet unmet = make_command(c, program, record, env, &streams, &command);
      !unmet.causes.empty()) {
    SKIP_FOR(unmet.causes) << unmet.why;
  }

  const bool observed = unwatched && observer_refused().empty();
  const auto started = std::chrono::steady_clock::now();
  Observed observation = run_command(command, to, streams, observed);
  const auto took = std::chrono::steady_clock::now() - started;
  Outcome &got = observation.outcome;
  // A refused trace ends the run at once: the program has nothing to wait
  // for (a sanitizer's runtime takes about 2 s to end the failed child).
  if (judged_by_refusal(here)) {
    EXPECT_LT(took, 5s)
        << "the run under the refusal took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms";
  }
  // A build with line coverage writes its counts at exit, and says so on
  // stderr where it cannot (another user's run, another root).
  const bool coverage = counts_coverage(program);
  if (coverage) got.err = without_lines(got.err, "profiling:");

  ASSERT_FALSE(got.timed_out) << "still running after " << kTimeout.count()
                              << " s; stdout so far: " << got.out;
  const Case expected = expected_here(here, program, env);
  EXPECT_EQ(expected.status, got.status);
  EXPECT_EQ(expected.out, got.out);
  // Under a refusal, the child's report and the failing wait's come from
  // two processes that nothing orders.
  if (judged_by_refusal(here) && !thread_reads(here)) {
    if (!interleaved(expected.err, got.err)) {
      EXPECT_EQ(expected.err, got.err)
          << "in any order of its lines, which two processes write";
    }
  } else {
    EXPECT_EQ(expected.err, got.err);
  }
  if (c.calls) expect_calls(expected, record);
  if (observed) {
    expect_observed(std::move(observation), expected, command, coverage);
  } else if (unwatched) {
    SKIP_FOR("unobserved") << "status and output as expected, but unobserved: "
                           << observer_refused();
  }
}

// What the program writes on each path.
const std::string kSkip =
    "Skipping test, has race condition with detaching thread\n"
    "Add \"run\" parameter to force test execution\n";
const std::string kProgress = "waiting for child\nptracing child from thread\n";
const std::string kWaiting = "waiting for child\n";

// An error report as perror writes it.
std::string report(const char *message, const char *description) {
  return std::string(message) + ": " + description + "\n";
}
const std::string kMainReadFailed = report(
    "attempting to ptrace from main after thread exit", "No such process");
const std::string kThreadReadFailed =
    report("attempting to ptrace peek from thread", "No such process");
const std::string kThreadReadEIO =
    report("attempting to ptrace peek from thread", "Input/output error");
const std::string kThreadReadEPERM =
    report("attempting to ptrace peek from thread", "Operation not permitted");
const std::string kThreadReadESRCH =
    report("attempting to ptrace peek from thread", "No such process");
const std::string kMainReadEIO = report(
    "attempting to ptrace from main after thread exit", "Input/output error");
const std::string kMainReadEPERM =
    report("attempting to ptrace from main after thread exit",
           "Operation not permitted");
const std::string kThreadFailed =
    report("pthread_create", "Resource temporarily unavailable");
const std::string kThreadRefused =
    report("pthread_create", "Operation not permitted");
const std::string kForkFailed = report("Error: could not fork child process",
                                       "Resource temporarily unavailable");
const std::string kTraceRefused =
    report("Error: could not start trace", "Operation not permitted") +
    kThreadReadFailed;
const std::string kExecFailed =
    report("Exec returned. Whoops!", "No such file or directory") +
    kThreadReadFailed;
const std::string kExecDenied =
    report("Exec returned. Whoops!", "Permission denied") + kThreadReadFailed;
const std::string kWaitFailed =
    report("wating for child from thread", "No child processes");
const std::string kJoinFailed = report("pthread_join", "Connection timed out");

// Calls recorded by the launcher's supervised modes: the thread forks the
// child, which asks to be traced and execs /bin/true with the program's own
// environment; the thread says it waits, waits for it with __WALL alone,
// says it reads and reads word 0. Each write names its stream and shows
// its bytes, as a C string.
const std::string kForked =
    "fork thread\n"
    "traceme child\n";
const std::string kWaits = R"(write thread 1 "waiting for child\n")"
                           "\n"
                           "wait thread child 0x40000000\n";
const std::string kReads = R"(write thread 1 "ptracing child from thread\n")"
                           "\n"
                           "peek thread child 0\n";
const std::string kExec = "exec child /bin/true [/bin/true] own-env\n";
const std::string kTraced = kForked + kExec + kWaits;
const std::string kReadByThread = kTraced + kReads;
// Then the main thread pauses for 1 ms and reads word 0 once the thread is
// gone.
const std::string kTracedAndRead = kReadByThread +
                                   "poll main 0 1\n"
                                   "peek main child 0 thread-gone\n";
// Nothing else touches the child: Linux detaches it when the thread exits,
// and it runs /bin/true to its end. The main thread reports its failed read.
const std::string kLeftToRun =
    kTracedAndRead +
    R"(write main 2 "attempting to ptrace from main after thread exit: No such process\n")"
    "\n"
    "child exits 0\n";
const std::string kThreadReadOnly =
    kReadByThread +
    R"(write thread 2 "attempting to ptrace peek from thread: Input/output error\n")"
    "\n"
    "child exits 0\n";
const std::string kThreadReportsESRCH =
    R"(write thread 2 "attempting to ptrace peek from thread: No such process\n")"
    "\n";
// A child whose trace request is refused reports it and exits, asking for
// nothing else: no exec, no second request. Its report comes before the
// thread's first line.
const std::string kTraceRefusedCalls =
    kForked +
    R"(write child 2 "Error: could not start trace: Operation not permitted\n")"
    "\n" +
    kWaits + kReads + kThreadReportsESRCH;
// A forced run whose trace a profile refuses, as the launcher sees it
// through the profile, which answers every ptrace call before the
// launcher can: no traceme line and no peek, only the child's report of
// its refused request, the thread's lines and wait, and the thread's
// report of its refused read; the thread's wait has collected the child.
// A thread held in its wait collects nothing: the child, orphaned when the
// program is killed, is the launcher's to collect. `err` is the outcome's
// two lines.
std::string refused_record(const std::string &err, bool reads) {
  const auto quoted = [](std::string_view line) {
    std::string q = "\"";
    for (char ch : line) {
      if (ch == '\\' || ch == '"') q += '\\';
      q += ch;
    }
    return q + "\\n\"";
  };
  const size_t end = err.find('\n');
  const std::string_view first = std::string_view(err).substr(0, end);
  std::string_view second = std::string_view(err).substr(end + 1);
  if (second.ends_with('\n')) second.remove_suffix(1);
  const std::string refused =
      "fork thread\nwrite child 2 " + quoted(first) + "\n" + kWaits;
  if (!reads) return refused + kChildExits1;
  return refused + R"(write thread 1 "ptracing child from thread\n")" + "\n" +
         "write thread 2 " + quoted(second) + "\n";
}
// A child whose exec fails reports it and exits: no other /bin/true.
std::string exec_refused_calls(const char *description) {
  return kForked + kExec +
         "write child 2 \"Exec returned. Whoops!: " + description + "\\n\"\n" +
         kWaits + kReads + kThreadReportsESRCH;
}
const std::string kExecFailedCalls =
    exec_refused_calls("No such file or directory");
const std::string kExecDeniedCalls = exec_refused_calls("Permission denied");
// The pass path kills the child, with tkill alone, and writes nothing more.
const std::string kKilled = kTracedAndRead +
                            "tkill main child 9\n"
                            "child killed 9\n";
// A join that fails while the thread waits to read: the main thread
// reports it and ends the program, reading nothing and killing nothing; the
// child, let go with its tracer, runs /bin/true to its end.
const std::string kJoinFailedCalls =
    kReadByThread + R"(write main 2 "pthread_join: Connection timed out\n")"
                    "\n"
                    "child exits 0\n";
// A run that hangs in its wait until a runner's timeout kills it: its
// child, whose exec stop nobody collected, dies of that SIGTRAP once its
// tracer is gone.
const std::string kHungInWait = kTraced + "child killed 5\n";
// The skip is one write of both lines, at the exit; on a terminal, where
// stdout is line-buffered before the program sets it so, one write a line.
const std::string kSkipCalls =
    R"(write main 1 "Skipping test, has race condition with detaching thread\nAdd \"run\" parameter to force test execution\n")"
    "\n";
const std::string kSkipCallsOnTerminal =
    R"(write main 1 "Skipping test, has race condition with detaching thread\n")"
    "\n"
    R"(write main 1 "Add \"run\" parameter to force test execution\n")"
    "\n";

const Args kSeveral = args({"run", "-x", "--", "again"});
// Every argument count from 0 to 6 runs: none, the empty vector, one,
// and these, so that a program that skips at some count shows.
const Args kTwo = args({"run", "run"});
const Args kThree = args({"a", "b", "c"});
const Args kFive = args({"1", "2", "3", "4", "5"});
const Args k100KiB = args({std::string(100 * 1024, 'x')});
// What other programs answer with a usage line forces this one's run.
const Args kHelp = args({"--help"});
const Args kH = args({"-h"});
const Args kVersion = args({"--version"});

// Linux accepts requests on a tracee only from the tracing thread, so a
// plain forced run ends with the main thread's read failing; the passing path
// needs the launcher to answer that read. A failing pthread_join is the
// kernel's answer to its futex wait for the thread's end (ETIMEDOUT), given
// while the thread still runs. The real rows (named real_*) expect the
// same text as the injected rows they corroborate.
// clang-format off
const Case kTable[] = {
  //   name                                         arguments   under                     status stdout     stderr           calls               stdout to         needs         [child, unwatched]
  Case{"skips_without_argument",                    args({}),   "plain",                  77,    kSkip,     "",              kNotRecorded,       Stdout::pipe,     kNothing, kNoChild},
  Case{"skips_with_empty_argv",                     kNoArgv,    "plain",                  77,    kSkip,     "",              kNotRecorded,       Stdout::pipe,     kNothing, kNoChild},
  Case{"skip_creates_no_thread_or_process",         args({}),   "no-clone",               77,    kSkip,     "",              kNotRecorded,       Stdout::pipe,     kNothing},
  Case{"skip_traces_and_signals_nothing",           args({}),   "observe",                77,    kSkip,     "",              kSkipCalls,         Stdout::pipe,     kNothing},
  Case{"forced_by_run",                             kRun,       "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_empty_string",                    args({""}), "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_several",                         kSeveral,   "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_two_arguments",                   kTwo,       "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_three_arguments",                 kThree,     "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_five_arguments",                  kFive,      "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_100_KiB_argument",                k100KiB,    "plain",                  1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_help",                            kHelp,      "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_h",                               kH,         "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::pipe,     kTrace | kThreadRead},
  Case{"forced_by_version",                         kVersion,   "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::pipe,     kTrace | kThreadRead},
  Case{"skips_exactly_on_a_terminal",               args({}),   "observe",                77,    kSkip,     "",              kSkipCallsOnTerminal, Stdout::terminal, kNothing},
  Case{"forced_on_a_terminal",                      kRun,       "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::terminal, kTrace | kThreadRead},
  Case{"skips_exactly_into_a_file",                 args({}),   "observe",                77,    kSkip,     "",              kSkipCalls,         Stdout::file,     kNothing},
  Case{"forced_into_a_file",                        kRun,       "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::file,     kTrace | kThreadRead},
  Case{"failed_main_read_sends_no_signal",          kRun,       "observe",                1,     kProgress, kMainReadFailed, kLeftToRun,         Stdout::pipe,     kTrace | kThreadRead},
  Case{"passes_when_main_keeps_access",             kRun,       "main-read-succeeds",     0,     kProgress, "",              kKilled,            Stdout::pipe,     kTrace | kThreadRead},
  Case{"word_minus_one_is_a_successful_read",       kRun,       "reads-return-minus-one", 0,     kProgress, "",              kKilled,            Stdout::pipe,     kTrace},
  Case{"pause_interrupted_changes_nothing",         kRun,       "pause-interrupted",      0,     kProgress, "",              kKilled,            Stdout::pipe,     kTrace | kThreadRead},
  Case{"main_reads_only_after_the_thread",          kRun,       "hold-thread-read",       0,     kProgress, "",              kKilled,            Stdout::pipe,     kTrace | kThreadRead},
  Case{"main_reads_only_after_the_thread_ends",     kRun,       "hold-thread-exit",       0,     kProgress, "",              kKilled,            Stdout::pipe,     kTrace | kThreadRead},
  Case{"thread_creation_fails",                     kRun,       "no-thread",              1,     "",        kThreadFailed,   kNotRecorded,       Stdout::pipe,     kNothing},
  Case{"thread_creation_refused",                   kRun,       "no-thread-eperm",        1,     "",        kThreadRefused,  kNotRecorded,       Stdout::pipe,     kNothing},
  Case{"fork_fails",                                kRun,       "no-fork",                1,     "",        kForkFailed,     kNotRecorded,       Stdout::pipe,     kNothing},
  Case{"trace_request_refused",                     kRun,       "no-traceme",             1,     kProgress, kTraceRefused,   kTraceRefusedCalls, Stdout::pipe,     kTraceSeen},
  Case{"exec_fails",                                kRun,       "no-exec",                1,     kProgress, kExecFailed,     kExecFailedCalls,   Stdout::pipe,     kTrace},
  Case{"exec_not_permitted",                        kRun,       "no-exec-eacces",         1,     kProgress, kExecDenied,     kExecDeniedCalls,   Stdout::pipe,     kTrace},
  Case{"thread_read_fails_with_EIO",                kRun,       "thread-read-eio",        1,     kProgress, kThreadReadEIO,  kThreadReadOnly,    Stdout::pipe,     kTrace},
  Case{"thread_read_fails_with_EPERM",              kRun,       "thread-read-eperm",      1,     kProgress, kThreadReadEPERM, kNotRecorded,      Stdout::pipe,     kTrace},
  Case{"thread_read_fails_with_ESRCH",              kRun,       "thread-read-esrch",      1,     kProgress, kThreadReadESRCH, kNotRecorded,      Stdout::pipe,     kTrace},
  Case{"main_read_fails_with_EIO",                  kRun,       "main-read-eio",          1,     kProgress, kMainReadEIO,    kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"main_read_fails_with_EPERM",                kRun,       "main-read-eperm",        1,     kProgress, kMainReadEPERM,  kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"wait_fails",                                kRun,       "no-wait",                1,     kWaiting,  kWaitFailed,     kNotRecorded,       Stdout::pipe,     kTrace},
  Case{"join_fails",                                kRun,       "join-times-out",         1,     kProgress, kJoinFailed,     kJoinFailedCalls,   Stdout::pipe,     kTrace},
  Case{"hung_run_has_shown_its_progress",           kRun,       "wait-never-returns",     137,   kWaiting,  "",              kHungInWait,        Stdout::pipe,     kTrace},
  Case{"hung_run_has_shown_its_progress_in_a_file", kRun,       "wait-never-returns",     137,   kWaiting,  "",              kHungInWait,        Stdout::file,     kTrace},
  Case{"real_trace_refused_under_strace",           kRun,       kStrace,                  1,     kProgress, kTraceRefused,   kNotRecorded,       Stdout::pipe,     kTraceSeen, kChildExits1},
  Case{"real_exec_fails_without_true",              kRun,       kRootWithoutTrue,         1,     kProgress, kExecFailed,     kNotRecorded,       Stdout::pipe,     kTrace, kChildExits1},
  Case{"real_exec_denied_by_mode_0644",             kRun,       kRootTrue0644,            1,     kProgress, kExecDenied,     kNotRecorded,       Stdout::pipe,     kTrace, kChildExits1},
  Case{"real_no_task_left_for_the_thread",          kRun,       kNproc1,                  1,     "",        kThreadFailed,   kNotRecorded,       Stdout::pipe,     kNothing, kNoChild},
  Case{"real_no_task_left_for_the_fork",            kRun,       kNproc2,                  1,     "",        kForkFailed,     kNotRecorded,       Stdout::pipe,     kNothing, kNoChild},
  Case{"real_no_room_for_the_thread_stack",         kRun,       kAs8MiB,                  1,     "",        kThreadFailed,   kNotRecorded,       Stdout::pipe,     kNothing, kNoChild},
  Case{"real_proot_answers_every_request",          kRun,       kProot,                   1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead, kChildTrapped},
  Case{"real_flag_cleared_runs_without_argument",   args({}),   kGdbClearsFlag,           1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
  Case{"real_flag_cleared_runs_with_argument",      kRun,       kGdbClearsFlag,           1,     kProgress, kMainReadFailed, kNotRecorded,       Stdout::pipe,     kTrace | kThreadRead},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Program, Behaviour, testing::ValuesIn(kTable),
                         [](const testing::TestParamInfo<Case> &info) {
                           return info.param.name;
                         });

bool is_row(const std::string &name) {
  return std::any_of(std::begin(kTable), std::end(kTable),
                     [&](const Case &c) { return name == c.name; });
}

std::vector<std::string> every_row() {
  std::vector<std::string> names;
  for (const Case &c : kTable) names.push_back(c.name);
  return names;
}

// The sets of rows that environments run instead of all (tests/tables/row-sets)
// name rows of the table, and the sets that this run names exist: a row
// renamed or a set misspelt cannot drop out of its environments unseen.
TEST(Environments, name_rows_of_the_table) {
  const std::string path = settings().row_sets;
  const std::vector<TableRow> sets = read_table(path);
  ASSERT_FALSE(sets.empty()) << "no sets of rows in " << path;
  for (const TableRow &set : sets) {
    std::istringstream names(set.count("rows") ? set.at("rows") : "");
    for (std::string name; names >> name;) {
      EXPECT_TRUE(is_row(name)) << "set " << set.at("set") << ": " << name
                                << " is not a row of the table";
    }
  }
  std::string unknown;
  planned_rows(every_row(), &unknown);
  EXPECT_EQ("", unknown) << "PTRACE_TEST_ROWS names sets that " << path
                         << " lacks";
}

// The probe that every real row and the observer start works without any
// condition: otherwise the harness is broken, and that is a failure.
TEST(Harness, probe_starts_plainly) { EXPECT_EQ("", harness_broken()); }

// The observer of the unwatched rows reports what the harness probe changes
// under it: a line appended to a file (seen on every file system), and a
// file removed (seen where the file system reports names).
struct Change {
  const char *name;
  const char *action;  // the probe's
  const char *seen;    // the report's words after the path
  bool needs_names;
};

class Observer : public testing::TestWithParam<Change> {};

TEST_P(Observer, reports_a_change) {
  const Change &c = GetParam();
  ASSERT_EQ("", harness_broken()) << "the harness is broken";
  if (const std::string &why = observer_refused(); !why.empty()) {
    SKIP_FOR("unobserved") << why;
  }
  const std::string file = testing::TempDir() + "observed-" + c.name + "-" +
                           std::to_string(getpid());
  std::ofstream(file) << "there before\n";
  const Observed got = run_observed({settings().probe, c.action, file});
  std::remove(file.c_str());
  EXPECT_EQ("", got.cannot);
  EXPECT_EQ(3, got.outcome.status);
  EXPECT_EQ("probe\n" + std::string(c.action) + ": ok\n", got.outcome.out);
  struct stat dir;
  stat(testing::TempDir().c_str(), &dir);
  const std::string device = ", device " + std::to_string(major(dir.st_dev)) +
                             ":" + std::to_string(minor(dir.st_dev)) + ")";
  for (const std::string &mount : got.unseen) {
    if (c.needs_names && mount.find(device) != std::string::npos) {
      SKIP_FOR("no-names")
          << "the observer gets no names from the file system of "
          << testing::TempDir() << " here (" << mount << ")";
    }
  }
  EXPECT_NE(std::string::npos, got.changed.find(file + " " + c.seen + " by "))
      << "the observer's report:\n"
      << got.changed;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Probe, Observer, testing::Values(
  Change{"appends_to_a_file", "write",  "written", false},
  Change{"removes_a_file",    "remove", "removed", true}),
  [](const testing::TestParamInfo<Change> &info) { return info.param.name; });
// clang-format on

// The changes of every other process of the machine stay out of the report:
// a process outside appends to a file all through observed runs of the
// probe, which change nothing, until one run has seen it write (under load
// it may not be scheduled during a short run).
TEST(ObserverOutside, leaves_out_other_processes) {
  ASSERT_EQ("", harness_broken()) << "the harness is broken";
  if (const std::string &why = observer_refused(); !why.empty()) {
    SKIP_FOR("unobserved") << why;
  }
  const std::string file =
      testing::TempDir() + "outside-" + std::to_string(getpid());
  std::remove(file.c_str());
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    for (const timespec pause = {0, 100000};; nanosleep(&pause, nullptr)) {
      (void)!write(fd, "outside\n", 8);
    }
  }
  ASSERT_GT(writer, 0) << std::strerror(errno);
  const auto size = [&] {
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? st.st_size : 0;
  };
  const std::string probe = settings().probe;
  off_t before = 0, after = 0;
  for (int run = 0; run < 20 && before == after; ++run) {
    before = size();
    const Observed got = run_observed({probe, "exec"});
    after = size();
    EXPECT_EQ(3, got.outcome.status);
    EXPECT_EQ("", got.changed);
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  std::remove(file.c_str());
  EXPECT_LT(before, after)
      << "in 20 observed runs the process outside wrote nothing meanwhile";
}

// Starts argv as the child of this process, a child subreaper, collects it
// and every process that it leaves behind (the traced child, let go when
// the thread exits, runs /bin/true on after the program has ended), and
// returns its status: wait4's rusage of this process then holds the
// processor time of the whole tree. `behaviour_test --collect PROGRAM
// [ARG...]`.
int collect(char **argv) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t program = fork();
  if (program == 0) {
    execv(argv[0], argv);
    perror(argv[0]);
    _exit(126);
  }
  int result = 126;
  for (int status;;) {
    const pid_t ended = wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    if (ended == program) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return result;
}

// The processor time (user and system, not the wall clock, so that a busy
// machine cannot fail the row) of a skip and of a forced run, started
// directly, with every process each leaves behind: the program's, its
// child's and its /bin/true's. The bound scales with what the same work
// costs here: the harness probe starting a thread, forking from it and
// having a child execute /bin/true (`tasks exec`), measured the same way.
// Correct builds of every kind take under 20 ms natively, where the bound
// is about 55 ms, and the bound grows as the machine slows (an emulator);
// a child that spins 100 ms before its exec does not pass natively
// (tests/README.md).
//
// The runs go in five rounds of the probe, the skip and the forced run. A
// sandbox's clocks may count a task's time while it waits for a host CPU
// (gVisor's do, in ticks of 10 ms), so that a busy host adds to a run, and
// only ever adds: each of the program's runs counts its least, and the
// probe its middle one, as the cost of that work here. A run that spins
// does so in every round.
constexpr auto kCpuFloor = 50ms;
constexpr int kCpuScale = 3;
constexpr int kCpuRounds = 5;

TEST(Time, skip_and_forced_run_take_little_processor_time) {
  set_sanitizer_options();
  const std::string collector = fs::read_symlink("/proc/self/exe").string();
  const auto tree = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {collector, "--collect"});
    return run(argv);
  };
  std::vector<std::chrono::microseconds> probes;
  Outcome skip, forced;
  for (int round = 0; round < kCpuRounds; ++round) {
    const Outcome probe = tree({settings().probe, "tasks", "exec"});
    ASSERT_EQ(3, probe.status) << "the harness probe: " << probe.err;
    probes.push_back(probe.cpu);
    for (const char *arg : {"", "run"}) {
      std::vector<std::string> argv = {settings().program};
      if (*arg) argv.push_back(arg);
      const Outcome got = tree(argv);
      Outcome &least = *arg ? forced : skip;
      if (round == 0 || got.cpu < least.cpu) least = got;
    }
  }
  std::sort(probes.begin(), probes.end());
  const auto probe = probes[kCpuRounds / 2];
  const auto bound = kCpuFloor + kCpuScale * probe;
  // Where no process can be a child subreaper (qemu-user), an orphan is
  // not collected there, and only the program and the children it waits
  // for count.
  const bool whole = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 &&
                     prctl(PR_SET_CHILD_SUBREAPER, 0) == 0;
  RecordProperty("counted", whole ? "every process of the run"
                                  : "the program and the children it waits "
                                    "for: no child subreaper can be made here");
  RecordProperty("probe_cpu_us", std::to_string(probe.count()));
  RecordProperty("bound_us", std::to_string(bound.count()));
  const auto check = [&](const std::string &name, const Outcome &got) {
    RecordProperty(name + "_cpu_us", std::to_string(got.cpu.count()));
    EXPECT_LT(got.cpu, bound)
        << "the " << name << " run and what it left took " << got.cpu.count()
        << " us of processor time in its least of " << kCpuRounds
        << " rounds (the probe's tasks and exec " << probe.count()
        << " us); status " << got.status;
  };
  check("skip", skip);
  check("forced", forced);
}

// An outcome on one line, its texts quoted with their newlines as \\n.
std::string one_line(const Outcome &o) {
  const auto quoted = [](const std::string &text) {
    std::string q = "\"";
    for (char c : text) q += c == '\n' ? std::string("\\n") : std::string(1, c);
    return q + "\"";
  };
  return "status " + std::to_string(o.status) +
         (o.timed_out ? " (timed out)" : "") + ", stdout " + quoted(o.out) +
         ", stderr " + quoted(o.err);
}

// A fault that shows only now and then (keyed to a process id, say) shows
// in some of many forced runs, started directly: every run must give the
// status, stdout and stderr of the first. The runs go a few at a time, each
// with pipes of its own. Where the observer of file changes can be made,
// the row runs all of them inside one observer: it starts this suite again
// under it, for this row alone (PTRACE_TEST_REPEAT_INSIDE=1, and no XML
// report), and requires that run to pass and to change no file.
TEST(Repetition, forced_runs_are_identical) {
  set_sanitizer_options();
  if (!settings().repeat_inside) {
    if (const std::string &why = observer_refused(); !why.empty()) {
      std::cout << "the runs are not observed: " << why << "\n";
    } else {
      const char *output = std::getenv("GTEST_OUTPUT");
      const std::string report = output ? output : "";
      unsetenv("GTEST_OUTPUT");
      setenv("PTRACE_TEST_REPEAT_INSIDE", "1", 1);
      const Observed got =
          run_observed({fs::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=Repetition.forced_runs_are_identical"});
      unsetenv("PTRACE_TEST_REPEAT_INSIDE");
      if (!report.empty()) setenv("GTEST_OUTPUT", report.c_str(), 1);
      EXPECT_EQ("", got.cannot);
      EXPECT_EQ(0, got.outcome.status)
          << "the repeated runs under the observer:\n"
          << got.outcome.out << got.outcome.err;
      EXPECT_EQ("", counts_coverage(settings().program)
                        ? without_coverage_counts(got.changed)
                        : got.changed)
          << "the forced runs changed files, with no launcher watching them";
      return;
    }
  }
  const std::string program = settings().program;
  const int count = std::stoi(settings().repeat);
  ASSERT_GE(count, 2) << "PTRACE_TEST_REPEAT must be at least 2";
  std::vector<Outcome> got(static_cast<size_t>(count));
  const unsigned lanes =
      std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> threads;
  for (unsigned lane = 0; lane < lanes; ++lane) {
    threads.emplace_back([&, lane] {
      for (size_t i = lane; i < got.size(); i += lanes) {
        got[i] = run({program, "run"});
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  const Outcome &first = got[0];
  ASSERT_FALSE(first.timed_out)
      << "run 1 still ran after " << kTimeout.count() << " s";
  int differed = 0;
  std::ostringstream shown;
  for (size_t i = 1; i < got.size(); ++i) {
    const Outcome &o = got[i];
    if (o.status == first.status && o.out == first.out && o.err == first.err &&
        !o.timed_out) {
      continue;
    }
    // The first few that differed, each as it came.
    if (++differed <= 5) shown << "\nrun " << i + 1 << ": " << one_line(o);
  }
  RecordProperty("runs", count);
  EXPECT_EQ(0, differed) << differed << " of " << count
                         << " forced runs differed from run 1 ("
                         << one_line(first) << "):" << shown.str();
}

// The table as JSON, a row an object: what tests/report plans from and
// tests/beside/run reads.
std::string json(const std::string &text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

void print_rows(std::ostream &os) {
  constexpr std::pair<Need, const char *> kNeedNames[] = {
      {kTrace, "trace"},
      {kTraceSeen, "trace-seen"},
      {kThreadRead, "thread-read"},
      {kAnotherUid, "another-uid"},
      {kRootForSanitizer, "root-for-sanitizer"}};
  const char *const kTo[] = {"pipe", "file", "terminal"};
  os << "[\n";
  for (const Case &c : kTable) {
    os << (&c == kTable ? "" : ",\n") << "  {\"name\": " << json(c.name)
       << ", \"arguments\": ";
    if (c.args) {
      os << "[";
      for (const std::string &arg : *c.args) {
        os << (&arg == c.args->data() ? "" : ", ") << json(arg);
      }
      os << "]";
    } else {
      os << "null";
    }
    if (const Real *real = c.under.real) {
      // What the probe measures where the condition takes effect.
      os << ", \"under\": {\"real\": " << json(real->name) << ", \"bite\": ";
      if (real->bite.measure) {
        os << "{\"measure\": " << json(real->bite.measure)
           << ", \"lines\": " << json(real->bite.lines) << "}";
      } else {
        os << "null";
      }
      os << "}";
    } else {
      os << ", \"under\": {\"mode\": " << json(c.under.mode) << "}";
    }
    const Needs needs = needs_of(c);
    os << ", \"stdout_to\": " << json(kTo[static_cast<int>(c.to)])
       << ", \"needs\": [";
    const char *sep = "";
    for (const auto &[need, name] : kNeedNames) {
      if (needs & need) os << sep << json(name), sep = ", ";
    }
    os << "], \"status\": " << c.status << ", \"stdout\": " << json(c.out)
       << ", \"stderr\": " << json(in_own_words(c.err, "\n")) << ", \"calls\": "
       << (c.calls ? json(in_own_writes(*c.calls, false)) : "null")
       << ", \"child\": " << json(c.child) << ", \"left_out\": "
       << (c.under.real && leaves_out(*c.under.real)
               ? json(c.under.real->name +
                      std::string(" leaves out a build "
                                  "with -fsanitize=") +
                      settings().sanitize + ": " + c.under.real->why)
               : "null")
       << "}";
  }
  os << "\n]\n";
}

// The rows that this run leaves out, as a negative filter: those outside
// the sets that PTRACE_TEST_ROWS names, and those whose condition this
// build leaves out. They are not run and not counted.
std::string left_out_filter() {
  std::string unknown;
  const auto planned = planned_rows(every_row(), &unknown);
  std::string filter;
  for (const Case &c : kTable) {
    const bool planned_here =
        !planned ||
        std::find(planned->begin(), planned->end(), c.name) != planned->end();
    if (planned_here && !(c.under.real && leaves_out(*c.under.real))) continue;
    filter += (filter.empty() ? "" : ":") +
              std::string("Program/Behaviour.Outcome/") + c.name;
  }
  return filter;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--collect") {
    return collect(argv + 2);
  }
  // A suite whose runner has gone stops as if the runner had stopped it,
  // and what it started ends with it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  end_runs_on_signals();
  testing::InitGoogleTest(&argc, argv);
  if (argc == 2 && std::string_view(argv[1]) == "--rows") {
    print_rows(std::cout);
    return 0;
  }
  // Where the environment cannot be had, the whole run skips, saying why.
  // (The repetition's own run of the suite starts the program directly and
  // makes none: its processes, in the observer's pid namespace, end with
  // it, and could not remove a copy.)
  std::optional<UsrCopy> usr;
  if (settings().start == "usr" && !settings().repeat_inside) {
    if (!usr.emplace(settings().program).why.empty()) {
      std::cout << "start:usr: " << usr->why << "\n";
      return 77;
    }
    started_program() = usr->program;
  }
  if (const std::string out = left_out_filter(); !out.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    if (filter.empty()) filter = "*";
    filter += (filter.find('-') == std::string::npos ? "-" : ":") + out;
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
