#!/usr/bin/env python3
"""The program under kernel CI's runners, each the real one from its
Debian package, and its output read as data.

kselftest CMAKE BUILD_DIR KSELFTEST_DIR: installs the build twice into a
  scratch selftest install that lists another collection (whose line must
  stay, and ours be added once), once more without its default test (the
  component kselftest), and runs the selftest runners of 6.1 and 6.12
  (run_kselftest.sh and its kselftest/ helpers, from linux-source-6.1 and
  -6.12) on the collection installed under KSELFTEST_DIR. Each KTAP output
  must report the default test as skipped, its output the skip alone, and
  the forced one as this machine's conditions make the program's outcome;
  TAP::Parser, the kernel's own KTAP parser (kunit_parser.py) and the
  lab's results (kernel-ci/results: JUnit XML, kcidb JSON) must record the
  same.
lava PROGRAM TESTDEF: runs the steps of the LAVA test definition TESTDEF
  the way a LAVA test shell does, with lava-test-case from lava-dispatcher,
  for PROGRAM. Its signals, taken anywhere in a line, must report each
  case once: the default test skipped, its log the skip alone, and the
  forced one as the outcome's class says, with the program's lines and the
  classifier's verdict in its log.
fetch: downloads the packages into the cache (as root it first updates
  apt's lists if a download fails); tests/run does this as root.

The real program must give the one forced outcome that its environment of
tests/tables/environments states (PTRACE_TEST_ENVIRONMENT), byte for
byte, within the time bounds, leaving nothing running, and, in the default
environment, the calls that the suite's table expects under the launcher
(PTRACE_TEST_LAUNCHER, PTRACE_TEST_SUITE). PTRACE_TEST_PROGRAM, as for
the behaviour suite, names the executable to check in place of the
build's.

Both checks then run the same with stand-ins for the program, where
PTRACE_TEST_STAND_INS is not "no" (tests/tables/plan: one build runs
them, since no build of the program changes what they check): each skips
without an argument (printing the selftest timeout that it was given,
which must be the collection's) and, with "run", gives the lines of one
line of the table of expected outcomes (on that line's platform), ESRCH
from the thread's read, a hang, or dies of SIGKILL at once. Each must get
from every runner and parser the result that the table and the
conditions this machine shows give it, which the entry reads itself, so
that a wrapper, a step or the classifier that turns any of these into
another result fails. Where a package cannot be had (no network, no apt),
they exit 77 saying why.

The packages are downloaded once, into
${XDG_CACHE_HOME:-~/.cache}/ptrace_after_thread_exit/kernel-ci. Of each
kernel source (140 MB, its 1.4 GB tree xz-compressed) only the runner's
and the parser's few files are wanted; they are taken out once per
package version (15 s of CPU to decompress) into small tarballs beside
the package, which each run extracts into its scratch directory.
"""

import contextlib
import ctypes
import fcntl
import io
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tables"))
from tables import table  # noqa: E402

SKIPPED = 77
COLLECTION = "ptrace_after_thread_exit"
KERNEL_CI = Path(__file__).resolve().parents[2] / "kernel-ci"
CLASSIFY = KERNEL_CI / "classify"
# The stand-in's hang is cut after this many seconds (the classifier's
# PTRACE_OUTCOME_TIMEOUT); every other run has the classifier's default, as
# a sanitizer build's runtime can take two seconds to end a failed child.
HANG_LIMIT = 2
CACHE = (
    Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    / "ptrace_after_thread_exit"
    / "kernel-ci"
)
# The kernel sources whose selftest runner and KTAP parser the entries
# run: Debian 12's 6.1, and 6.12 (Debian 13's, and in Debian 12 too).
KERNEL_SOURCES = ["linux-source-6.1", "linux-source-6.12"]
SELFTESTS = "tools/testing/selftests"
RUNNER_FILES = ["run_kselftest.sh", "kselftest"]
KUNIT = "tools/testing/kunit"
PARSER_FILES = ["kunit_parser.py", "kunit_printer.py"]


class Unavailable(Exception):
    """A runner cannot be had here (the check skips)."""


def download(package, update):
    with tempfile.TemporaryDirectory(dir=CACHE, prefix=".download.") as scratch:
        run = subprocess.run(
            ["apt-get", "download", package], cwd=scratch, capture_output=True, text=True
        )
        if run.returncode != 0 and update:
            # The lists may name a version that the archive no longer has.
            subprocess.run([KERNEL_CI.parent / "tests" / "setup" / "apt-get", "update"],
                           stdout=subprocess.DEVNULL, check=False)
            run = subprocess.run(
                ["apt-get", "download", package], cwd=scratch, capture_output=True, text=True
            )
        debs = list(Path(scratch).glob("*.deb"))
        if run.returncode != 0 or len(debs) != 1:
            error = (run.stderr.strip().splitlines() or ["no package downloaded"])[-1]
            raise Unavailable(
                f"cannot download {package} ({error}); as root, tests/kernel-ci/kernel_ci.py fetch"
                " (which tests/run does) caches it"
            )
        # Renamed into place, so that a run beside this one never sees half a
        # package.
        os.replace(debs[0], CACHE / debs[0].name)
        return CACHE / debs[0].name


@contextlib.contextmanager
def cache_lock():
    """The cache to one process at a time, for a download or an extraction
    (each made in a scratch directory .download.* and renamed whole), with
    what one cut short left there removed first."""
    try:
        CACHE.mkdir(parents=True, exist_ok=True)
        lock = open(CACHE / "lock", "w", encoding="utf-8")  # pylint: disable=consider-using-with
    except OSError as error:
        raise Unavailable(f"cannot write the cache {CACHE}: {error}") from error
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for left in CACHE.glob(".download.*"):
            shutil.rmtree(left, ignore_errors=True)
        yield


def cached_deb(package, update=False):
    """The cached package (its newest download), downloaded once."""
    def newest():
        found = sorted(CACHE.glob(f"{package}_*.deb"), key=lambda path: path.stat().st_mtime)
        return found[-1] if found else None
    if newest():
        return newest()
    if not shutil.which("apt-get"):
        raise Unavailable(f"no apt-get here to download {package}")
    with cache_lock():
        try:
            return newest() or download(package, update)
        except OSError as error:
            raise Unavailable(f"cannot write the cache {CACHE}: {error}") from error


def from_kernel_source(source, name, directory, files, update=False):
    """A tarball of FILES of the kernel source's DIRECTORY, taken once out
    of the cached kernel source package SOURCE and kept beside it as
    PACKAGE.NAME.tar."""
    deb = cached_deb(source, update)
    directory = f"{source}/{directory}"
    tarball = deb.with_name(f"{deb.stem}.{name}.tar")
    if tarball.exists():
        return tarball
    if not shutil.which("xz"):
        raise Unavailable(f"xz is not installed (Debian package xz-utils), to take the"
                          f" {name} out of the kernel source")
    with cache_lock():
        if tarball.exists():
            return tarball
        try:
            scratch_dir = tempfile.TemporaryDirectory(dir=CACHE, prefix=".download.")
        except OSError as error:
            raise Unavailable(f"cannot write the cache {CACHE}: {error}") from error
        return extracted(deb, source, directory, files, name, scratch_dir, tarball)


def extracted(deb, source, directory, files, name, scratch_dir, tarball):  # pylint: disable=too-many-arguments
    """FILES of DIRECTORY taken out of the kernel source package DEB (of
    SOURCE) into TARBALL, through SCRATCH_DIR."""
    with scratch_dir as scratch:
        members = " ".join(f"{directory}/{file}" for file in files)
        extract = subprocess.run(
            [
                "bash",
                "-o",
                "pipefail",
                "-c",
                f'dpkg-deb --fsys-tarfile "$0" | tar -xO ./usr/src/{source}.tar.xz'
                f' | tar -xJ -C "$1" {members}'
                f' && tar -cf "$1/files.tar" -C "$1/{directory}" {" ".join(files)}',
                deb,
                scratch,
            ],
            check=False,
        )
        if extract.returncode != 0:
            raise RuntimeError(
                f"cannot take the {name} out of {deb} (status {extract.returncode});"
                " if it is damaged, delete it to fetch it again"
            )
        os.replace(Path(scratch) / "files.tar", tarball)
    return tarball


def selftest_runner(source, update=False):
    """A tarball of the kernel's selftest runner files."""
    return from_kernel_source(source, "selftest-runner", SELFTESTS, RUNNER_FILES, update)


def ktap_parser(source, update=False):
    """A tarball of the kernel's own KTAP parser (kunit_parser.py and what
    it imports), which reads a runner's output as kernel CI's tools do."""
    return from_kernel_source(source, "ktap-parser", KUNIT, PARSER_FILES, update)


def reason(outcome):
    return next(r["reason"] for r in table("reasons") if r["outcome"] == outcome)


def lines_of(row):
    """The stdout and stderr that a row of the table of expected outcomes
    states."""
    out = PROGRESS if row["stdout"] == "progress" else ""
    err = "" if row["stderr"] == "-" else row["stderr"].replace("\\n", "\n") + "\n"
    return out, err


PROGRESS = "waiting for child\nptracing child from thread\n"
SKIP_OUT = ("Skipping test, has race condition with detaching thread\n"
            'Add "run" parameter to force test execution\n')
# The seconds that a forced run of the program may take: it takes
# milliseconds, a sanitizer runtime's about 2 s where its child fails (TSan
# under a refusing profile), and the runners' timeouts are tens of seconds.
RUN_BOUND = 5
# And a runner's whole run of both tests, or of the test definition's steps.
RUNNER_BOUND = 10
# What the program's own error lines begin with: a step's name and ": ".
PROGRAM_ERRORS = ("pthread_create", "pthread_join", "Error: could not fork child process",
                  "Error: could not start trace", "Exec returned. Whoops!",
                  "wating for child from thread", "attempting to ptrace peek from thread",
                  "attempting to ptrace from main after thread exit")


def elf_machine(program):
    """The ELF machine (e_machine, in the file's byte order) of a program,
    or of a script's interpreter, or None."""
    head = Path(program).read_bytes()[:128]
    if head.startswith(b"#!"):
        return elf_machine(head[2:].split(b"\n")[0].split()[0].decode())
    if head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[18:20], "big" if head[5] == 2 else "little")


def conditions_here(program):
    """The conditions of kernel-ci/conditions that a run of PROGRAM here
    shows, read by this script from the machine, as the classifier must
    read them too."""
    machine = next((m for m in table("machines") if int(m["elf"]) == elf_machine(program)), None)
    shown = set()
    if machine:
        shown.add("peekuser" if machine["peekuser"] == "yes" else "no-peekuser")
        if os.uname().machine not in machine["kernels"].split(","):
            shown.add("qemu-user")

    def read(path):
        try:
            return Path(path).read_text(errors="replace").strip()
        except OSError:
            return ""
    scope = read("/proc/sys/kernel/yama/ptrace_scope")
    if scope == "3":
        shown.add("yama-3")
    if scope == "2" and os.geteuid() != 0:
        shown.add("yama-2-another-uid")
    lsms = read("/sys/kernel/security/lsm").split(",")
    label = read("/proc/self/attr/current").strip("\0")
    if {"selinux", "apparmor", "smack", "tomoyo", "landlock"} & set(lsms) or \
            label not in ("", "unconfined") and not label.startswith("unconfined "):
        shown.add("lsm")
    if re.search(r"^Seccomp:\s*2$", read("/proc/self/status"), re.M):
        shown |= {"seccomp-eperm", "seccomp-enosys"}
    return shown


def holds(row, shown):
    """Whether a row of the table of expected outcomes holds where the
    conditions `shown` are: its arch, and one of its conditions."""
    return (row["arch"] == "any" or row["arch"] in shown) and \
        (row["condition"] == "-" or bool(set(row["condition"].split(",")) & shown))


def judged(row, status, shown):
    """What both runners must report of the forced test for a run with a
    row's lines, and the classifier's KTAP line for it (a prefix, where it
    ends with the machine's facts): a row that does not hold here is a
    regression."""
    why = reason(row["outcome"])
    if not holds(row, shown):
        return "fail", f"not ok 1 forced # the lines of {row['outcome']} ({why}), but not where "
    if row["class"] == "expected":
        return "pass", "ok 1 forced" if status == 0 else f"ok 1 forced # XFAIL {why}"
    if row["class"] == "cannot":
        return "skip", f"ok 1 forced # SKIP {why}"
    return "fail", f"not ok 1 forced # {why}"


class StandIn:
    """A stand-in for the program: without an argument it prints the
    selftest timeout it was given and skips (77); with "run" it writes
    `out` and `err` and exits with `status`, or hangs where `status` is
    None, or is killed by the signal -`status` where it is negative.
    `result` is what both runners must then report of the forced
    test, and `verdict` the classifier's KTAP line, or its beginning. (The
    real program is one with `out` None: `err` is then what its forced run
    wrote here.)"""

    def __init__(self, name, out, err, status, result, verdict, platform="linux"):
        self.name, self.out, self.err, self.status = name, out, err, status
        self.result, self.verdict, self.platform = result, verdict, platform

    def environment(self):
        """The environment to run the classifier in: the hang cut short,
        the stand-in's platform named."""
        environment = dict(os.environ, PTRACE_OUTCOME_PLATFORM=self.platform)
        if self.out is not None and self.status is None:
            environment["PTRACE_OUTCOME_TIMEOUT"] = str(HANG_LIMIT)
        return environment

    def gave(self, lines):
        """Whether the classifier's verdict is among LINES."""
        return any(line == self.verdict or self.verdict.endswith("but not where ")
                   and line.startswith(self.verdict) for line in lines)

    def write(self, path):
        if self.status is None:
            forced = "exec sleep 600"
        elif self.status < 0:
            forced = f"kill -{-self.status} $$"
        else:
            forced = f"printf '%s' '{self.out}'; printf '%s' '{self.err}' >&2; exit {self.status}"
        path.write_text(
            "#!/bin/sh\n"
            f'if [ $# -eq 0 ]; then echo "timeout: ${{kselftest_timeout-}}"; exit {SKIPPED}; fi\n'
            f"{forced}\n"
        )
        path.chmod(0o755)


def other_words(err):
    """ERR, lines in glibc's words, in each other C library's whose words
    for one of its errors differ (kernel-ci/errors), by library."""
    glibc = {r["error"]: r["text"] for r in table("errors") if r["library"] == "glibc"}
    found = {}
    for r in table("errors"):
        if r["library"] == "glibc" or r["text"] == glibc.get(r["error"]):
            continue
        ending = f": {glibc[r['error']]}\n"
        lines = found.get(r["library"], err).splitlines(keepends=True)
        changed = [line[:-len(ending)] + f": {r['text']}\n" if line.endswith(ending) else line
                   for line in lines]
        if changed != lines:
            found[r["library"]] = "".join(changed)
    return found


def stand_ins():
    """A stand-in for each line of the table of expected outcomes, on its
    platform, judged by the conditions this machine shows, and for what
    the table does not list: ESRCH from the thread's read, and a hang."""
    shown = conditions_here("/bin/sh")
    made = []
    for row in table("outcomes"):
        out, err = lines_of(row)
        result, verdict = judged(row, int(row["status"]), shown)
        made.append(StandIn(f"a stand-in giving {row['outcome']}'s lines on {row['platform']}",
                            out, err, int(row["status"]), result, verdict, row["platform"]))
        # The same lines in another C library's words (musl's "I/O error"):
        # the same outcome.
        for library, words in other_words(err).items():
            made.append(StandIn(f"a stand-in giving {row['outcome']}'s lines on {row['platform']}"
                                f" in {library}'s words", out, words, int(row["status"]),
                                result, verdict, row["platform"]))
    return made + [
        StandIn("a stand-in reporting ESRCH from the thread's read", PROGRESS,
                "attempting to ptrace peek from thread: No such process\n", 1, "fail",
                "not ok 1 forced # an outcome that the table of expected outcomes does not list"
                " (status 1)"),
        StandIn("a stand-in that hangs", "", "", None, "fail",
                f"not ok 1 forced # still running after {HANG_LIMIT} s: a hang"),
        StandIn("a stand-in killed by SIGKILL at once", "", "", -9, "fail",
                "not ok 1 forced # killed by signal 9"),
    ]


def with_stand_ins():
    """Whether this entry runs the stand-ins too (PTRACE_TEST_STAND_INS)."""
    return os.environ.get("PTRACE_TEST_STAND_INS", "yes") != "no"


def subjects_for(program):
    """The program, and the stand-ins where this entry runs them."""
    return [the_program(program)] + (stand_ins() if with_stand_ins() else [])


def named_program():
    """The executable that PTRACE_TEST_PROGRAM names, or None."""
    return os.environ.get("PTRACE_TEST_PROGRAM") or None


def documented(shown):
    """Linux's documented outcome of a forced run where the conditions
    `shown` are and nothing refuses the trace: the row of the table, of
    class expected or cannot, that needs nothing but its architecture."""
    return next(r for r in table("outcomes") if r["platform"] == "linux"
                and r["condition"] == "-" and r["class"] in ("expected", "cannot")
                and holds(r, shown))


def the_program(program):
    """The real program, which must give the one outcome that its
    environment of tests/tables/environments (PTRACE_TEST_ENVIRONMENT, by
    default "default") states for a forced run there, its "verdict" the
    documented one for the program's ELF machine; judged as the classifier
    must then judge it. Any other outcome is a fault of the program (or of
    the tables), and raises."""
    environment = os.environ.get("PTRACE_TEST_ENVIRONMENT") or "default"
    row = next((r for r in table("environments") if r["name"] == environment), None)
    if row is None or row["forced"] == "-":
        raise RuntimeError(f"{environment} is no host environment of tests/tables/environments")
    # Both runs as a runner makes them, each byte, ended well within the
    # runners' timeouts (a run takes milliseconds).
    skip = subprocess.run([program], capture_output=True, timeout=60)
    if (skip.returncode, skip.stdout, skip.stderr) != (SKIPPED, SKIP_OUT.encode(), b""):
        raise RuntimeError(f"the default run gives status {skip.returncode}, stdout"
                           f" {skip.stdout!r}, stderr {skip.stderr!r}, not the skip")
    started = time.monotonic()
    raw = subprocess.run([program, "run"], capture_output=True, timeout=60)
    took = time.monotonic() - started
    if took > RUN_BOUND:
        raise RuntimeError(f"the forced run took {took:.1f} s, over {RUN_BOUND} s")
    run = subprocess.CompletedProcess(raw.args, raw.returncode,
                                      raw.stdout.decode(errors="replace"),
                                      raw.stderr.decode(errors="replace"))
    if (run.stdout.encode(), run.stderr.encode()) != (raw.stdout, raw.stderr):
        raise RuntimeError(f"the forced run writes bytes that are no text: {raw.stdout!r},"
                           f" {raw.stderr!r}")
    shown = conditions_here(program)
    due = documented(shown)["outcome"] if row["forced"] == "verdict" else row["forced"]
    gave = next((r for r in table("outcomes") if r["platform"] == "linux"
                 and int(r["status"]) == run.returncode
                 and lines_of(r) == (run.stdout, run.stderr)), None)
    if gave is None or gave["outcome"] != due or not holds(gave, shown):
        raise RuntimeError(f"the forced run in {environment} gives "
                           f"{gave['outcome'] if gave else 'no outcome of the table'} (status"
                           f" {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}),"
                           f" where {due} is due (the conditions shown:"
                           f" {', '.join(sorted(shown)) or 'none'})")
    result, verdict = judged(gave, run.returncode, shown)
    return StandIn("the program", None, run.stderr, None, result, verdict)


def check_table():
    """What is wrong in the table of expected outcomes, by what the program
    can give: a status of 0 or 1 (77 is its skip), progress or nothing on
    stdout, and stderr lines that its own steps write; a status 0 with
    nothing on stderr."""
    faults = []
    for row in table("outcomes"):
        out, err = lines_of(row)
        status = row["status"]
        lines_ok = all(any(line.startswith(step + ": ") for step in PROGRAM_ERRORS)
                       for line in err.splitlines())
        if status not in ("0", "1") or (status == "0") != (err == "") or \
                row["stdout"] not in ("progress", "-") or not lines_ok:
            faults.append(f"kernel-ci/outcomes: {row['outcome']} ({row['platform']}): status"
                          f" {status}, stdout {row['stdout']}, stderr {err!r} is no outcome"
                          " the program can give")
    return faults


KTAP_RESULT = re.compile(r"(ok|not ok) (\d+) (.*?)(?: # (.*))?")


def parse_ktap(text):
    """The KTAP output's version line, plans and results, each result with
    the diagnostic lines ('# ' removed) since the one before, and the lines
    that are none of these."""
    lines = text.splitlines()
    version = lines[0] if lines else ""
    plans, results, others, diagnostics = [], [], [], []
    for index, line in enumerate(lines[1:], 1):
        if match := KTAP_RESULT.fullmatch(line):
            result, number, description, directive = match.groups()
            results.append((result, int(number), description, directive, diagnostics))
            diagnostics = []
        elif match := re.fullmatch(r"1\.\.(\d+)", line):
            plans.append((int(match.group(1)), index, len(results)))
        elif line.startswith("# ") or line == "#":
            diagnostics.append(line[2:])
        else:
            others.append(line)
    return version, plans, results, others


def ktap(result, directive):
    return result + (f" # {directive}" if directive else "")


def check_ktap(text, program, timeout):
    """What in the runner's KTAP output differs from what `program` must
    give: the default test skipped, with the collection's timeout given to
    a stand-in, and the forced one as the program's result says, with the
    classifier's verdict among its diagnostics."""
    faults = []
    version, plans, results, others = parse_ktap(text)
    if version != "TAP version 13":
        faults.append(f"first line {version!r}, not 'TAP version 13'")
    if [(plan, before) for plan, _, before in plans] != [(2, 0)]:
        faults.append(f"plans {plans} (count, line, results before it), not one 1..2 first")
    faults += [f"not a KTAP line: {line!r}" for line in others]
    numbers = [number for _, number, _, _, _ in results]
    if numbers != [1, 2]:
        faults.append(f"results numbered {numbers}")
    words = {"pass": ("ok", None), "skip": ("ok", "SKIP"), "fail": ("not ok", "exit=1")}
    expected = {"default": "skip", "forced": program.result}
    for test, (result, _, description, directive, diagnostics) in zip(expected, results):
        want = words[expected[test]]
        if description != f"selftests: {COLLECTION}: {test}":
            faults.append(f"result {description!r} where {test} was due")
        elif (result, directive) != want:
            faults.append(f"{test}: {ktap(result, directive)!r} where {ktap(*want)!r} was due")
        # The classifier's own KTAP, its verdict after the program's own
        # lines (which it gives as diagnostics).
        lines = (["KTAP version 1", "1..1"] + ["# " + line for line in program.err.splitlines()]
                 if test == "forced" else [])
        if test == "default" and program.out is not None and timeout:
            lines.append(f"timeout: {timeout}")
        # The real program's default run: its skip, and nothing else.
        own = [line for line in diagnostics if not re.fullmatch(r"timeout set to \d+", line)]
        if test == "default" and program.out is None and \
                own != [f"selftests: {COLLECTION}: default"] + SKIP_OUT.splitlines():
            faults.append(f"default: its output is {own}, not the skip alone")
        for line in lines:
            if line not in diagnostics:
                faults.append(f"{test}: its output lacks {line!r}: {diagnostics}")
        if test == "forced" and not program.gave(diagnostics):
            faults.append(f"forced: its output lacks {program.verdict!r}: {diagnostics}")
    if len(results) != 2:
        faults.append(f"{len(results)} results for the 2 tests")
    return faults


TAP_PARSER = r"""
use TAP::Parser;
my $parser = TAP::Parser->new({ tap => do { local $/; <STDIN> } });
while (my $result = $parser->next) {
  next unless $result->is_test;
  printf "%s %s\n", $result->number,
    $result->has_skip ? "skip" : $result->has_todo ? "todo" : $result->is_ok ? "pass" : "fail";
}
"""


# The kernel's KTAP parser on stdin (its directory the argument): a status
# per test, as pass, skip or fail. (Its printer writes to stdout.)
KUNIT_PARSER = r"""
import contextlib, io, sys
sys.path.insert(0, sys.argv[1])
with contextlib.redirect_stdout(io.StringIO()):
    import kunit_parser
    test = kunit_parser.parse_run_tests(sys.stdin.read().splitlines(keepends=True))
words = {"SUCCESS": "pass", "SKIPPED": "skip"}
print(" ".join(words.get(subtest.status.name, "fail") for subtest in test.subtests))
"""


def parsed_results(text, parser):
    """What each parser records of a runner's output, test by test (in
    order): TAP::Parser (Perl's, the TAP harnesses' reader) and the
    kernel's own KTAP parser (kunit_parser.py, PARSER a directory holding
    it), each as pass, skip or fail."""
    perl = subprocess.run(["perl", "-e", TAP_PARSER], input=text, capture_output=True,
                          text=True, check=True)
    tap = [line.split()[1] for line in perl.stdout.splitlines()]
    kunit = subprocess.run([sys.executable, "-c", KUNIT_PARSER, parser], input=text,
                           capture_output=True, text=True, check=True).stdout.split()
    return {"TAP::Parser": tap, "kunit_parser": kunit}


RESULTS = KERNEL_CI / "results"
KCIDB_SCHEMA = Path(__file__).resolve().parent / "kcidb-tests.schema.json"


def check_results(text, forced):
    """What is wrong with a runner's output as a lab's results
    (kernel-ci/results): JUnit XML as python3-junitparser reads it, and
    kcidb JSON as the schema of its test objects allows, must each record
    the default test skipped and the forced one as `forced` says."""
    try:
        import jsonschema  # pylint: disable=import-outside-toplevel
        import junitparser  # pylint: disable=import-outside-toplevel
    except ImportError as error:
        raise Unavailable(f"python3 has no {error.name} module (Debian package"
                          f" python3-{error.name})") from error
    want = {"default": "skip", "forced": forced}
    faults = []
    xml = subprocess.run([RESULTS, "junit"], input=text, capture_output=True, text=True,
                         check=True).stdout
    with tempfile.NamedTemporaryFile("w", suffix=".xml") as file:
        file.write(xml)
        file.flush()
        suites = junitparser.JUnitXml.fromfile(file.name)
    got = {}
    for suite in suites:
        for case in suite:
            kinds = {type(result).__name__ for result in case.result}
            got[case.name] = ("skip" if "Skipped" in kinds else
                              "fail" if kinds & {"Failure", "Error"} else "pass")
    if got != want:
        faults.append(f"its JUnit XML, as junitparser reads it, records {got}, not {want}")
    document = json.loads(subprocess.run([RESULTS, "kcidb", "lab", "lab:build"], input=text,
                                         capture_output=True, text=True, check=True).stdout)
    try:
        jsonschema.validate(document, json.loads(KCIDB_SCHEMA.read_text()))
    except jsonschema.ValidationError as error:
        faults.append(f"its kcidb JSON does not fit the schema: {error.message}")
    words = {"PASS": "pass", "SKIP": "skip", "FAIL": "fail", "ERROR": "fail"}
    got = {test.get("path", "").rsplit(".", 1)[-1]: words.get(test.get("status"))
           for test in document.get("tests", [])}
    if got != want:
        faults.append(f"its kcidb JSON records {got}, not {want}")
    return faults


def without_default(cmake, build, prefix, kselftest_dir):
    """What is wrong with the collection installed without its default
    test, as a lab installs it (the component kselftest alone): the list
    must keep its other line and name the forced test alone, and the
    directory hold no default test."""
    root = prefix / kselftest_dir
    root.mkdir(parents=True)
    (root / "kselftest-list.txt").write_text("timers:posix_timers\n")
    subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component", "kselftest"],
                   stdout=subprocess.DEVNULL, check=True)
    faults = []
    listed = (root / "kselftest-list.txt").read_text().splitlines()
    if listed != ["timers:posix_timers", f"{COLLECTION}:forced"]:
        faults.append(f"without the default test, the list holds {listed}")
    for name in ("default", COLLECTION, "forced", "classify"):
        if (root / COLLECTION / name).exists() != (name != "default"):
            faults.append(f"without the default test, {root / COLLECTION / name} "
                          f"{'is' if name == 'default' else 'is not'} installed")
    return faults


def kselftest(cmake, build, kselftest_dir):
    faults = check_table() if with_stand_ins() else []
    with tempfile.TemporaryDirectory() as scratch:
        # Installed twice into a selftest install that has another
        # collection: the list must keep its line and gain each of ours once.
        prefix = Path(scratch) / "prefix"
        root = prefix / kselftest_dir
        root.mkdir(parents=True)
        tests_list = root / "kselftest-list.txt"
        tests_list.write_text("timers:posix_timers\n")
        for _ in range(2):
            subprocess.run(
                [cmake, "--install", build, "--prefix", prefix],
                stdout=subprocess.DEVNULL,
                check=True,
            )
        listed = tests_list.read_text().splitlines()
        wanted = ["timers:posix_timers", f"{COLLECTION}:default", f"{COLLECTION}:forced"]
        if listed != wanted:
            faults.append(f"{tests_list} holds {listed}, not {wanted}")
        faults += without_default(cmake, build, Path(scratch) / "lab", kselftest_dir)
        settings = root / COLLECTION / "settings"
        text = settings.read_text() if settings.exists() else ""
        timeout = re.search(r"^timeout=(\d+)$", text, re.M)
        if not timeout:
            faults.append(f"{settings} sets no timeout")
        installed = root / COLLECTION / COLLECTION
        if named_program():
            shutil.copy(named_program(), installed)
            print(f"kselftest: {named_program()} installed in place of the build's program")
        subjects = subjects_for(installed)
        # The same install under each kernel source's runner and parser, one
        # after the other, so that what a run leaves running is its own.
        became_subreaper()
        places = []
        for source in KERNEL_SOURCES:
            here = Path(scratch) / source
            shutil.copytree(root, here / "install", symlinks=True)
            subprocess.run(["tar", "-xf", selftest_runner(source), "-C", here / "install"],
                           check=True)
            (here / "parser").mkdir()
            subprocess.run(["tar", "-xf", ktap_parser(source), "-C", here / "parser"],
                           check=True)
            places.append(here)
        for here in places:
            faults += [f"{here.name}: {fault}" for fault in
                       under_runner(here, subjects, timeout and timeout.group(1))]
        # The real program's calls under the first runner, as the table
        # expects them.
        if (expected := recorded_calls()) is not None:
            here = places[0]
            program = here / "install" / COLLECTION / COLLECTION
            real = program.with_name("real-program")
            shutil.copy(installed, real)
            watched(real, program, here / "records")
            subprocess.run(["sh", here / "install" / "run_kselftest.sh", "-c", COLLECTION],
                           capture_output=True, timeout=300, check=False)
            faults += [f"{here.name}: the program: {fault}"
                       for fault in check_calls(here / "records", expected)]
            faults += [f"left running: {left}" for left in leftovers()]
    return faults


# The rows of the suite's table whose calls a runner's two runs of the
# program must give, under the launcher's observe mode: the skip, and a
# forced run with "run" on a pipe.
RECORDED = {"default": "skip_traces_and_signals_nothing",
            "forced": "failed_main_read_sends_no_signal"}


def recorded_calls():
    """The calls that the suite's table expects of the default and the
    forced run (by test), where this entry can record them: the launcher
    and the suite named (PTRACE_TEST_LAUNCHER, PTRACE_TEST_SUITE) and the
    trace not refused (the default environment); else None."""
    launcher, suite = os.environ.get("PTRACE_TEST_LAUNCHER"), os.environ.get("PTRACE_TEST_SUITE")
    if not launcher or not suite or \
            (os.environ.get("PTRACE_TEST_ENVIRONMENT") or "default") != "default":
        return None
    rows = json.loads(subprocess.run([suite, "--rows"], capture_output=True, text=True,
                                     check=True).stdout)
    return {test: next(r["calls"] for r in rows if r["name"] == name)
            for test, name in RECORDED.items()}


def watched(program, wrapper, records):
    """Puts at WRAPPER a script that runs PROGRAM under the launcher's
    observe mode, its calls recorded in RECORDS/0 (the default run) or
    RECORDS/1 (the forced one)."""
    records.mkdir(exist_ok=True)
    libc = os.environ.get("PTRACE_TEST_LIBC") or "glibc"
    wrapper.write_text(f"#!/bin/sh\nexec '{os.environ['PTRACE_TEST_LAUNCHER']}' --libc {libc} --record"
                       f" '{records}'/$# observe '{program}' \"$@\"\n")
    wrapper.chmod(0o755)


def check_calls(records, expected):
    """What differs between the calls recorded in RECORDS (0, 1) and those
    the table expects of the default and the forced test."""
    faults = []
    for test, number in (("default", "0"), ("forced", "1")):
        path = records / number
        got = path.read_text(errors="replace") if path.exists() else None
        if got != expected[test]:
            faults.append(f"{test}: its calls under the runner are {got!r}, not {expected[test]!r}"
                          f" ({RECORDED[test]})")
    return faults


def became_subreaper():
    """Makes this process the reaper of what its commands leave running,
    so that leftovers() finds them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise Unavailable(f"cannot be a child subreaper here: {os.strerror(ctypes.get_errno())}")


def leftovers(grace=2.0):
    """What a command that ended left running `grace` seconds on, killed
    and reaped, as command lines: the processes it left to this one (the
    program's own child, which it never waits for, ends by itself, and is
    reaped here)."""
    def children():
        return [int(pid) for task in Path("/proc/self/task").iterdir()
                for pid in (task / "children").read_text().split()]
    deadline = time.monotonic() + grace
    while True:
        for pid in children():
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == 0:
                    continue
            except ChildProcessError:
                pass
        running = children()
        if not running or time.monotonic() >= deadline:
            break
        time.sleep(0.02)
    left = []
    for pid in running:
        try:
            left.append(Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")
                        .decode(errors="replace").strip() or str(pid))
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except (OSError, ChildProcessError):
            pass
    return left


def under_runner(here, subjects, timeout):
    """What is wrong with each subject's results under the runner and the
    KTAP parser of a kernel source, unpacked in HERE (install, parser);
    its output, printed once it is done."""
    faults, log = [], io.StringIO()
    installed = here / "install" / COLLECTION / COLLECTION
    for program in subjects:
        if program.out is not None:
            program.write(installed)
        started = time.monotonic()
        run = subprocess.run(
            ["sh", here / "install" / "run_kselftest.sh", "-c", COLLECTION],
            capture_output=True,
            text=True,
            timeout=300,
            env=program.environment(),
        )
        took = time.monotonic() - started
        print(f"--- {here.name}'s run_kselftest.sh, {program.name}:\n{run.stdout}{run.stderr}",
              end="", file=log)
        found = check_ktap(run.stdout, program, timeout)
        if program.out is None and took > RUNNER_BOUND:
            found.append(f"the runner's run of both tests took {took:.1f} s, over {RUNNER_BOUND} s")
        found += [f"left running: {left}" for left in leftovers()]
        found += check_results(run.stdout, program.result)
        for name, got in parsed_results(run.stdout, here / "parser").items():
            print(f"{name} records: default {' forced '.join(got)}", file=log)
            if got != ["skip", program.result]:
                found.append(f"{name} records {got}, not default skip, forced {program.result}")
        if run.stderr:
            found.append(f"the runner wrote to stderr: {run.stderr!r}")
        faults += [f"{program.name}: {fault}" for fault in found]
    print(log.getvalue(), end="")
    return faults


LAVA_SIGNAL = re.compile(r"<LAVA_SIGNAL_([A-Z]+)(?: (.*))?>")


def check_signals(text, program, result_dir):
    """What in the signals of a run of the test definition differs from
    what `program` must give: default skipped, forced as its result says,
    with the classifier's verdict (and the real program's line) in the
    forced test case's log."""
    # A test case's log: its lines between STARTTC and ENDTC, or for one
    # recorded with --result those since the signal before.
    faults, results, open_case, logs, since = [], {}, None, {}, []
    for line in text.splitlines():
        # LAVA takes a signal anywhere in a line, whoever printed it.
        match = LAVA_SIGNAL.search(line)
        if not match:
            (logs[open_case] if open_case else since).append(line)
            continue
        kind, fields = match.group(1), (match.group(2) or "").split()
        if kind == "STARTTC":
            open_case = fields[0]
            logs[open_case] = []
        elif kind == "ENDTC":
            if fields[:1] != [open_case]:
                faults.append(f"ENDTC {fields} closes {open_case}")
            open_case = None
        elif kind == "TESTCASE":
            case = dict(field.split("=", 1) for field in fields)
            name = case.get("TEST_CASE_ID")
            if name in results:
                faults.append(f"{name} reported twice")
            results[name] = case.get("RESULT")
            logs.setdefault(name, since)
        else:
            faults.append(f"unexpected signal {line!r}")
        since = []
    expected = {"default": "skip", "forced": program.result}
    if results != expected:
        faults.append(f"results {results}, not {expected}")
    for test, result in expected.items():
        recorded = result_dir / "results" / test / "result"
        if not recorded.exists() or recorded.read_text().strip() != result:
            faults.append(f"{recorded} does not hold {result}")
    if program.out is None and logs.get("default") != SKIP_OUT.splitlines():
        faults.append(f"default: its log is {logs.get('default')}, not the skip alone")
    for line in program.err.splitlines():
        if not any(line in logged for logged in logs.get("forced", [])):
            faults.append(f"forced: its test case's log lacks {line!r}: {logs.get('forced')}")
    if not program.gave(logs.get("forced", [])):
        faults.append(f"forced: its test case's log lacks {program.verdict!r}: {logs.get('forced')}")
    return faults


def lava_shell(scratch):
    """The helpers that a LAVA test shell puts on PATH, made as LAVA makes
    them from lava-dispatcher's lava_test_shell/: an interpreter line added,
    executable."""
    package = scratch / "lava-dispatcher"
    subprocess.run(["dpkg", "-x", cached_deb("lava-dispatcher"), package], check=True)
    (source,) = package.glob("usr/lib/python3/dist-packages/lava_dispatcher/lava_test_shell")
    helpers = scratch / "bin"
    helpers.mkdir()
    for name in ["lava-test-case", "lava-common-functions"]:
        helper = helpers / name
        helper.write_text("#!/bin/sh\n\n" + (source / name).read_text())
        helper.chmod(stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
    return helpers


def run_script(definition, program):
    """The run.sh that a LAVA test shell writes for the definition: its
    params, then the job's (PROGRAM, and CLASSIFY from this checkout),
    then set -e and the steps."""
    lines = [f"{name}='{value or ''}'" for name, value in definition.get("params", {}).items()]
    lines += [f"PROGRAM='{program}'", f"CLASSIFY='{CLASSIFY}'", "set -e"]
    lines += [step for step in definition["run"]["steps"] if step is not None]
    return "\n".join(lines) + "\n"


def lava(program, testdef):  # pylint: disable=too-many-locals
    try:
        import yaml  # pylint: disable=import-outside-toplevel
    except ImportError as error:
        raise Unavailable("python3 has no yaml module (Debian package python3-yaml)") from error
    definition = yaml.safe_load(Path(testdef).read_text())
    if named_program():
        program = named_program()
        print(f"lava: running {program} in place of the build's program")
    faults = (check_table() if with_stand_ins() else []) + \
        [f"its metadata lacks {key}" for key in
         ("name", "format", "description", "maintainer", "os", "devices")
         if not definition.get("metadata", {}).get(key)]
    with tempfile.TemporaryDirectory() as directory:
        scratch = Path(directory)
        helpers = lava_shell(scratch)
        became_subreaper()
        for subject in subjects_for(program):
            target = Path(program)
            if subject.out is not None:
                target = scratch / "stand-in"
                subject.write(target)
            result_dir = scratch / f"results-{len(faults)}-{subject.name.replace(' ', '-')}"
            script = scratch / "run.sh"
            script.write_text(run_script(definition, target))
            environment = dict(subject.environment(), LAVA_RESULT_DIR=str(result_dir))
            environment["PATH"] = f"{helpers}:{environment['PATH']}"
            # One stream, as on a LAVA device's console.
            started = time.monotonic()
            run = subprocess.run(
                ["sh", script],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                timeout=300,
                env=environment,
            )
            print(f"--- the test definition's steps, {subject.name}:\n{run.stdout}", end="")
            found = check_signals(run.stdout, subject, result_dir)
            took = time.monotonic() - started
            if subject.out is None and took > RUNNER_BOUND:
                found.append(f"the steps took {took:.1f} s, over {RUNNER_BOUND} s")
            found += [f"left running: {left}" for left in leftovers()]
            if run.returncode != 0:
                found.append(f"the steps exited {run.returncode}")
            faults += [f"{subject.name}: {fault}" for fault in found]
        # The real program's calls under the steps, as the table expects.
        if (expected := recorded_calls()) is not None:
            watched(Path(program).resolve(), scratch / "watched", scratch / "records")
            script.write_text(run_script(definition, scratch / "watched"))
            environment = dict(os.environ, LAVA_RESULT_DIR=str(scratch / "results-watched"))
            environment["PATH"] = f"{helpers}:{environment['PATH']}"
            subprocess.run(["sh", script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=300, env=environment, check=False)
            faults += [f"the program: {fault}"
                       for fault in check_calls(scratch / "records", expected)]
            faults += [f"left running: {left}" for left in leftovers()]
    return faults


def record(runner, probe, scratch):
    """How RUNNER (kselftest: the 6.1 selftest runner; lava: the LAVA test
    definition's steps under lava-test-case; installed: the installed-tests
    runner, gnome-desktop-testing-runner, on the default test's key file)
    starts the program for its default test: the record that PROBE, put in
    the program's place,
    writes (runner_probe.cpp), from a run with the suite's own variables
    left out. Made in SCRATCH; returns the record's text."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith(("PTRACE_TEST_", "GTEST_"))}
    if runner == "installed":
        tool = os.environ.get("GNOME_DESKTOP_TESTING_RUNNER") or "gnome-desktop-testing-runner"
        if not shutil.which(tool):
            raise Unavailable(f"{tool} is not installed (Debian package gnome-desktop-testing)")
        tests = scratch / "libexec" / "installed-tests" / COLLECTION
        keys = scratch / "share" / "installed-tests" / COLLECTION
        tests.mkdir(parents=True)
        keys.mkdir(parents=True)
        program = tests / COLLECTION
        shutil.copy(probe, program)
        (keys / "default.test").write_text(f"[Test]\nType=session\nExec={program}\n")
        subprocess.run([tool, "-d", scratch / "share", COLLECTION], capture_output=True,
                       timeout=120, env=environment, check=False)
        start = program.with_name(COLLECTION + ".start")
    elif runner == "kselftest":
        root = scratch / "install"
        collection = root / COLLECTION
        collection.mkdir(parents=True)
        (root / "kselftest-list.txt").write_text(f"{COLLECTION}:default\n")
        for name in ("default", "settings"):
            shutil.copy(KERNEL_CI / name, collection / name)
        shutil.copy(probe, collection / COLLECTION)
        subprocess.run(["tar", "-xf", selftest_runner(KERNEL_SOURCES[0]), "-C", root], check=True)
        subprocess.run(["sh", root / "run_kselftest.sh", "-c", COLLECTION], capture_output=True,
                       timeout=120, env=environment, check=False)
        start = collection / (COLLECTION + ".start")
    else:
        import yaml  # pylint: disable=import-outside-toplevel
        definition = yaml.safe_load((KERNEL_CI / "ptrace-after-thread-exit.yaml").read_text())
        helpers = lava_shell(scratch)
        program = scratch / COLLECTION
        shutil.copy(probe, program)
        (scratch / "run.sh").write_text(run_script(definition, program))
        environment.update(LAVA_RESULT_DIR=str(scratch / "results"),
                           PATH=f"{helpers}:{environment.get('PATH', '')}")
        subprocess.run(["sh", scratch / "run.sh"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120, env=environment,
                       cwd=scratch, check=False)
        start = program.with_name(COLLECTION + ".start")
    if not start.exists():
        raise RuntimeError(f"{runner}: the probe in the program's place wrote no record")
    return start.read_text(errors="replace")


def main(argv):
    commands = {"kselftest": 4, "lava": 3, "fetch": 1}
    if len(argv) < 2 or commands.get(argv[1]) != len(argv) - 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[1] == "fetch":
            update = os.getuid() == 0
            runners = [tar for source in KERNEL_SOURCES
                       for tar in (selftest_runner(source, update), ktap_parser(source, update))]
            runners.append(cached_deb("lava-dispatcher", update))
            print(f"kernel CI runners cached: {', '.join(map(str, runners))}")
            return 0
        faults = kselftest(*argv[2:]) if argv[1] == "kselftest" else lava(*argv[2:])
    except Unavailable as reason:
        print(f"{argv[1]}: skipped: {reason}")
        return SKIPPED
    except (subprocess.CalledProcessError, RuntimeError) as error:
        print(f"{argv[1]}: {error}")
        return 1
    for fault in faults:
        print(f"{argv[1]}: {fault}")
    if faults:
        return 1
    print(f"{argv[1]}: default skipped, forced as classified"
          + (", each stand-in's outcome as due" if with_stand_ins() else
             " (the stand-ins run in another build: PTRACE_TEST_STAND_INS=no)"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
