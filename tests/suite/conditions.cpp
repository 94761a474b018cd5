/*
 * Turns a real condition (a tracer, a root, a limit) into command prefixes and picks the first one
 * that works here. A function of type Ways prepares what the condition needs and returns
 * candidates, whose paths are those the command itself will see. working_way starts the probe
 * under them in order, and command_line puts the chosen prefix before an executable. Two of the
 * conditions keep their files in the row's Scratch, which must therefore outlive the runs. The
 * text filters remove what tools or coverage wrote, so that only the program's own output and
 * changes are judged.
 */
#include "conditions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <sstream>

#include "process.h"
#include "settings.h"
#include "symbols.h"

namespace fs = std::filesystem;

namespace {

// Copies file to `to` by plain stores into a shared mapping (see
// Scratch::copy).
void copy_by_stores(const fs::path &file, const fs::path &to) {
  // O_EXCL makes an existing `to` an error, so callers remove it first. A failure is recorded
  // against the test but not thrown: the caller goes on and still returns the path.
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  struct stat st;
  void *from = MAP_FAILED, *into = MAP_FAILED;
  // The file gets its full length before it is mapped, because a store to a page beyond the end of
  // the file raises SIGBUS.
  bool done = in >= 0 && out >= 0 && fstat(in, &st) == 0 &&
              ftruncate(out, st.st_size) == 0;
  // mmap refuses a length of 0, so an empty file is complete after ftruncate.
  if (done && st.st_size > 0) {
    const size_t size = static_cast<size_t>(st.st_size);
    from = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
    into = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out, 0);
    done = from != MAP_FAILED && into != MAP_FAILED;
    if (done) std::memcpy(into, from, size);
    if (from != MAP_FAILED) munmap(from, size);
    // munmap stands first in the condition so that the mapping goes away even when `done` is
    // already false.
    if (into != MAP_FAILED) done = munmap(into, size) == 0 && done;
  }
  if (!done) {
    ADD_FAILURE() << "cannot copy " << file << " to " << to << ": "
                  << std::strerror(errno);
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

// RLIMIT_NPROC counts every process and thread of a real uid, zombies
// included, so the row runs as a uid that nothing else uses: kUidBase plus
// the pid of this test process, which no other live process shares.
constexpr unsigned kUidBase = 2000000000;

// Whether a status is that of a process killed by a fault of its own.
bool crashed(int status) {
  // SIGSEGV is 11, so status 139 counts as a crash; 137 (SIGKILL) does not, as that signal is sent
  // from outside.
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) {
    if (status == 128 + signal) return true;
  }
  return false;
}

}  // namespace

// A new directory each time: one left by a run that was killed (and that
// may be another user's) is never taken for this run's.
Scratch::Scratch() {
  std::string name = testing::TempDir() + "real-XXXXXX";
  if (!mkdtemp(name.data())) {
    throw fs::filesystem_error("mkdtemp", name,
                               std::error_code(errno, std::generic_category()));
  }
  dir = name;
  // mkdtemp creates the directory with mode 0700, which would shut out the separate uid that
  // ways_at_nproc runs as.
  fs::permissions(dir, fs::perms(0755));
  remove_on_signals(dir);
}

Scratch::~Scratch() {
  // A proc that a root's way in mounted where mounts propagate back here.
  if (is_root()) {
    // Mounts can be stacked on one directory, so this repeats until umount2 fails. It must come
    // before remove_all, which would otherwise descend into a mounted proc.
    while (umount2((dir / "root/proc").c_str(), MNT_DETACH) == 0) {
    }
  }
  // With an error_code remove_all reports failure without throwing; an exception leaving a
  // destructor would end the whole suite.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  remove_on_signals("");
}

std::string Scratch::copy(const fs::path &file, const fs::path &to) {
  fs::create_directories(to.parent_path());
  fs::remove(to);
  struct stat st;
  // A hard link shares its mode with the original, so only a file that is exactly 0755 is linked:
  // changing the mode afterwards would change the original too. Where linkat fails, as it does
  // across file systems, the copy below takes over.
  if (stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == 0755 &&
      linkat(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
    return to.string();
  }
  return copy(file, to, fs::perms(0755));
}

std::string Scratch::copy(const fs::path &file, const fs::path &to,
                          fs::perms mode) {
  fs::create_directories(to.parent_path());
  // An earlier call may have left a hard link here. Removing the name first keeps the stores and
  // the new mode away from the original file.
  fs::remove(to);
  copy_by_stores(file, to);
  fs::permissions(to, mode);
  return to.string();
}

std::string without_coverage_counts(const std::string &changed) {
  // Each line is "PATH created by ..." or "PATH written by ...".
  auto path_of = [](const std::string &line) {
    // In "obj/x.gcda created by cc", the last space before " by " precedes "created", which leaves
    // "obj/x.gcda".
    const size_t by = line.find(" by ");
    const size_t verb = line.rfind(' ', by == std::string::npos ? 0 : by - 1);
    return verb == std::string::npos ? line : line.substr(0, verb);
  };
  std::vector<std::string> lines, counts;
  std::istringstream in(changed);
  // The count files are collected in a first pass, since the line of a directory may come before
  // that of the file inside it.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
    const std::string path = path_of(line);
    if (path.size() > 5 && path.ends_with(".gcda")) counts.push_back(path);
  }
  std::string kept;
  for (const std::string &line : lines) {
    const std::string path = path_of(line);
    const bool leads_to_counts =
        std::any_of(counts.begin(), counts.end(), [&](const std::string &c) {
          // The added slash keeps the match to whole path components: for "out/a/x.gcda" the lines
          // of "out" and "out/a" go, but that of "ou" stays.
          return c == path || c.rfind(path + "/", 0) == 0;
        });
    if (!leads_to_counts) kept += line + "\n";
  }
  return kept;
}

std::string without_lines(const std::string &text, const std::string &prefix) {
  // Every line begins with the empty prefix, so without this return all the text would be dropped.
  if (prefix.empty()) return text;
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) != 0) kept += line + "\n";
  }
  return kept;
}

std::vector<Way> under_strace(Scratch &, const Executables &in, std::string *) {
  return {{{"strace", "-f", "-qqq", "-o", "/dev/null"}, in, "strace: "}};
}

std::vector<Way> ways_in_root(Scratch &scratch, const Executables &in,
                              unsigned true_mode) {
  const fs::path root = scratch.dir / "root";
  scratch.copy(in.program, root / "program");
  scratch.copy(in.probe, root / "probe");
  // Its loader, and what glibc's ldd lists: "libc.so.6 =>
  // /lib/x86_64-linux-gnu/libc.so.6 (0x...)" and the loader as
  // "/lib64/ld-linux-x86-64.so.2 (0x...)"; nothing for a static program.
  // musl's loader is its whole library, which glibc's ldd cannot load.
  if (const std::string loader = elf_interpreter(in.program); !loader.empty()) {
    // The leading slash must go: joining a path with an absolute one yields the absolute one
    // alone, and the copy would land outside `root`.
    scratch.copy(loader, root / loader.substr(1));
  }
  const Outcome ldd = run({"ldd", in.program});
  std::istringstream words(ldd.status == 0 ? ldd.out : "");
  for (std::string word; words >> word;) {
    // Only words that begin with a slash are files; "=>" and "(0x...)" are passed over. The
    // existence test avoids copying the loader a second time.
    if (word[0] == '/' && !fs::exists(root / word.substr(1))) {
      scratch.copy(word, root / word.substr(1));
    }
  }
  fs::create_directory(root / "proc");
  if (true_mode) {
    scratch.copy("/bin/true", root / "bin/true", fs::perms(true_mode));
  }
  const Executables inside = {"/program", "/probe"};
  const std::string at = "--root=" + root.string();
  if (!is_root()) return {{{"unshare", "--map-root-user", at}, inside}};
  return {{{"unshare", "--mount-proc", at}, inside},
          {{"unshare", "--mount-proc", "--propagation=unchanged", at}, inside}};
}

std::vector<Way> ways_at_nproc(Scratch &scratch, const Executables &in,
                               int limit) {
  // Process 1234 gets uid 2000001234. Linux pids stay below 2^22, so the sum fits a 32-bit uid.
  const std::string uid = std::to_string(kUidBase + getpid());
  return {{{"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
            "prlimit", "--nproc=" + std::to_string(limit)},
           {scratch.copy(in.program, scratch.dir / "program"),
            scratch.copy(in.probe, scratch.dir / "probe")}}};
}

std::vector<Way> in_8_MiB(Scratch &, const Executables &in, std::string *) {
  return {{{"prlimit", "--stack=8388608", "--as=8388608"}, in}};
}

std::vector<Way> under_proot(Scratch &, const Executables &in, std::string *) {
  return {{{"proot"}, in, "", {"/tmp/prooted-", "/tmp/auxv-"}}};
}

std::vector<Way> with_flag_cleared(Scratch &, const Executables &in,
                                   std::string *skip) {
  // An empty result with *skip set skips the row, while the missing variable records a test
  // failure and leaves *skip alone.
  switch (symbol_in(in.program, "skip_by_default")) {
    case Symbol::no_table:
      *skip = "the executable is stripped: it has no symbol table";
      return {};
    case Symbol::missing:
      ADD_FAILURE() << "expected a program-wide variable skip_by_default in "
                       "the executable's symbol table; got none";
      return {};
    case Symbol::object:
      break;
  }
  if (run({"gdb", "--version"}).status == 126) {
    *skip = "gdb is not installed";
    return {};
  }
  return {{{settings().gdb_clears_flag}, in}};
}

std::vector<std::string> command_line(const Way &way, const std::string &exe) {
  std::vector<std::string> argv = way.command;
  argv.push_back(exe);
  return argv;
}

std::optional<Way> working_way(const std::vector<Way> &ways, const Bite &bite,
                               std::string *skip) {
  *skip = "the harness cannot start a program here:";
  // *skip is overwritten even when a way is found, so it has meaning only if nothing is returned.
  // Each way that fails to start the probe appends a clause ending in ";", and the last one is cut
  // off at the end.
  const std::string kStarted = "probe\n";
  const std::string wanted = kStarted + (bite.measure ? bite.lines : "");
  for (const Way &way : ways) {
    std::vector<std::string> argv = command_line(way, way.in.probe);
    if (bite.measure) argv.push_back(bite.measure);
    Outcome got = run(argv);
    std::string shown;
    for (const std::string &arg : argv)
      shown += (shown.empty() ? "" : " ") + arg;
    const bool started = got.status == 3 && got.out.rfind(kStarted, 0) == 0 &&
                         without_lines(got.err, way.own_lines).empty();
    if (started && got.out == wanted) return way;
    // The probe ran but measured something else, so the condition itself is missing. This ends the
    // search without trying the later ways.
    if (started) {
      // The lines as one: "thread: ok; fork: ok".
      auto one_line = [](std::string lines) {
        // pop_back needs a non-empty string; here it removes the final newline, which would
        // otherwise become a trailing "; ".
        if (lines.empty()) return std::string("nothing");
        lines.pop_back();
        for (size_t at; (at = lines.find('\n')) != std::string::npos;) {
          lines.replace(at, 1, "; ");
        }
        return lines;
      };
      *skip = "the condition does not take effect here: under `" + shown +
              "` the probe writes `" +
              one_line(got.out.substr(kStarted.size())) + "`, not `" +
              one_line(bite.lines) + "`";
      return std::nullopt;
    }
    // The failure is recorded but does not stop the loop, so a later way may still be returned.
    if (crashed(got.status) && settings().crashes_fail) {
      ADD_FAILURE() << "the harness probe crashed: `" << shown
                    << "` ended with status " << got.status
                    << "; stdout: " << got.out << "; stderr: " << got.err;
    }
    std::string err = got.err.substr(0, got.err.find('\n'));
    *skip += " `" + shown + "` ended with status " +
             std::to_string(got.status) + (err.empty() ? "" : ": " + err) + ";";
  }
  skip->pop_back();
  return std::nullopt;
}

bool leaves_out(const Real &real) {
  // The build's list is split at commas and the condition's at white space, then whole names are
  // compared: "address,undefined" against "thread address" gives true. An empty build list gives
  // false. `left_out` must not be null, even where it names nothing.
  std::istringstream used(settings().sanitize);
  std::istringstream left_out(real.left_out);
  std::vector<std::string> out{std::istream_iterator<std::string>(left_out),
                               {}};
  for (std::string sanitizer; std::getline(used, sanitizer, ',');) {
    if (std::find(out.begin(), out.end(), sanitizer) != out.end()) {
      return true;
    }
  }
  return false;
}
