#!/usr/bin/env python3
"""The program under kernel CI's two runners, each the real one from its
Debian package, and its output read as data.

kselftest CMAKE BUILD_DIR KSELFTEST_DIR: installs the build twice into a
  scratch selftest install that lists another collection (whose line must
  stay, and ours be added once) and runs the kernel's selftest runner
  (run_kselftest.sh and its kselftest/ helpers, from linux-source-6.1) on
  the collection installed under KSELFTEST_DIR. Its KTAP output must report
  the default test as skipped and the forced one as failed with status 1,
  with the program's line in the forced test's output.
lava PROGRAM TESTDEF: runs the steps of the LAVA test definition TESTDEF
  the way a LAVA test shell does, with lava-test-case from lava-dispatcher,
  for PROGRAM. Its signals must report the default test as skipped and the
  forced one as failed, with the program's line inside the forced test case.
fetch: downloads both packages into the cache (as root it first updates
  apt's lists if a download fails); tests/run does this as root.

Both checks then run the same with a stand-in for the program that exits 0,
1 and 77 and prints its arguments (and the selftest timeout that it was
given, which must be the collection's), so that a wrapper or a step that turns
any of these into another result fails. Where a package cannot be had (no
network, no apt), they exit 77 saying why.

The packages are downloaded once, into
${XDG_CACHE_HOME:-~/.cache}/ptrace_after_thread_exit/kernel-ci. Of the
kernel source (140 MB, its 1.4 GB tree xz-compressed) only the runner's
few files are wanted; they are taken out once per package version (15 s of
CPU to decompress) into a small tarball beside the package, which each run
extracts into its scratch directory.
"""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

SKIPPED = 77
COLLECTION = "ptrace_after_thread_exit"
FORCED_LINE = "attempting to ptrace from main after thread exit: No such process"
CACHE = (
    Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
    / "ptrace_after_thread_exit"
    / "kernel-ci"
)
KERNEL_SOURCE = "linux-source-6.1"
SELFTESTS = "linux-source-6.1/tools/testing/selftests"
RUNNER_FILES = ["run_kselftest.sh", "kselftest"]


class Unavailable(Exception):
    """A runner cannot be had here (the check skips)."""


def download(package, update):
    with tempfile.TemporaryDirectory(dir=CACHE) as scratch:
        run = subprocess.run(
            ["apt-get", "download", package], cwd=scratch, capture_output=True, text=True
        )
        if run.returncode != 0 and update:
            # The lists may name a version that the archive no longer has.
            subprocess.run(["apt-get", "update"], stdout=subprocess.DEVNULL, check=False)
            run = subprocess.run(
                ["apt-get", "download", package], cwd=scratch, capture_output=True, text=True
            )
        debs = list(Path(scratch).glob("*.deb"))
        if run.returncode != 0 or len(debs) != 1:
            error = (run.stderr.strip().splitlines() or ["no package downloaded"])[-1]
            raise Unavailable(
                f"cannot download {package} ({error}); as root, tests/kernel_ci.py fetch"
                " (which tests/run does) caches it"
            )
        # Renamed into place, so that a run beside this one never sees half a
        # package.
        os.replace(debs[0], CACHE / debs[0].name)
        return CACHE / debs[0].name


def cached_deb(package, update=False):
    """The cached package (its newest download), downloaded once."""
    found = sorted(CACHE.glob(f"{package}_*.deb"), key=lambda path: path.stat().st_mtime)
    if found:
        return found[-1]
    if not shutil.which("apt-get"):
        raise Unavailable(f"no apt-get here to download {package}")
    try:
        CACHE.mkdir(parents=True, exist_ok=True)
        return download(package, update)
    except OSError as error:
        raise Unavailable(f"cannot write the cache {CACHE}: {error}") from error


def selftest_runner(update=False):
    """A tarball of the kernel's selftest runner files, taken once out of the
    cached kernel source package."""
    deb = cached_deb(KERNEL_SOURCE, update)
    tarball = deb.with_name(deb.stem + ".selftest-runner.tar")
    if tarball.exists():
        return tarball
    try:
        scratch_dir = tempfile.TemporaryDirectory(dir=CACHE)
    except OSError as error:
        raise Unavailable(f"cannot write the cache {CACHE}: {error}") from error
    with scratch_dir as scratch:
        members = " ".join(f"{SELFTESTS}/{name}" for name in RUNNER_FILES)
        extract = subprocess.run(
            [
                "bash",
                "-o",
                "pipefail",
                "-c",
                f'dpkg-deb --fsys-tarfile "$0" | tar -xO ./usr/src/{KERNEL_SOURCE}.tar.xz'
                f' | tar -xJ -C "$1" {members}'
                f' && tar -cf "$1/runner.tar" -C "$1/{SELFTESTS}" {" ".join(RUNNER_FILES)}',
                deb,
                scratch,
            ],
            check=False,
        )
        if extract.returncode != 0:
            raise RuntimeError(
                f"cannot take the runner's files out of {deb} (status {extract.returncode});"
                " if it is damaged, delete it to fetch it again"
            )
        os.replace(Path(scratch) / "runner.tar", tarball)
    return tarball


def stand_in(path, status):
    """Replaces the program at path by a script that prints its arguments
    and the timeout that the selftest runner gives it, and exits with
    status."""
    path.write_text(
        "#!/bin/sh\nprintf 'arguments: [%s]\\n' \"$*\"\n"
        f'echo "timeout: ${{kselftest_timeout-}}"\nexit {status}\n'
    )
    path.chmod(0o755)


# Each program the checks run: the real one (None) or a stand-in exiting
# with its status, and what each test must then report: the default one,
# the forced one under the selftest runner (whose wrapper turns any 77 into
# a skip) and under LAVA (pass or fail by its status).
PROGRAMS = [
    (None, "skip", "fail", "fail"),
    (0, "pass", "pass", "pass"),
    (1, "fail", "fail", "fail"),
    (SKIPPED, "skip", "skip", "fail"),
]


def expected_line(status, test):
    if status is None:
        return FORCED_LINE if test == "forced" else None
    return "arguments: [run]" if test == "forced" else "arguments: []"


def describe(status):
    return "the program" if status is None else f"a stand-in exiting {status}"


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


def check_ktap(text, expected, status, timeout):
    """What in the runner's KTAP output differs from expected (the tests in
    their list's order, each mapped to pass, fail or skip); a stand-in must
    have been given the collection's timeout."""
    faults = []
    version, plans, results, others = parse_ktap(text)
    if version != "TAP version 13":
        faults.append(f"first line {version!r}, not 'TAP version 13'")
    if [(plan, before) for plan, _, before in plans] != [(len(expected), 0)]:
        faults.append(
            f"plans {plans} (count, line, results before it), not one 1..{len(expected)} first"
        )
    faults += [f"not a KTAP line: {line!r}" for line in others]
    numbers = [number for _, number, _, _, _ in results]
    if numbers != list(range(1, len(expected) + 1)):
        faults.append(f"results numbered {numbers}")
    words = {"pass": ("ok", None), "skip": ("ok", "SKIP")}
    for test, (result, _, description, directive, diagnostics) in zip(expected, results):
        want = words.get(expected[test], ("not ok", "exit=1"))
        if description != f"selftests: {COLLECTION}: {test}":
            faults.append(f"result {description!r} where {test} was due")
        elif (result, directive) != want:
            faults.append(f"{test}: {ktap(result, directive)!r} where {ktap(*want)!r} was due")
        lines = [expected_line(status, test)]
        if status is not None and timeout:
            lines.append(f"timeout: {timeout}")
        for line in filter(None, lines):
            if line not in diagnostics:
                faults.append(f"{test}: its output lacks {line!r}: {diagnostics}")
    if len(results) != len(expected):
        faults.append(f"{len(results)} results for the {len(expected)} tests")
    return faults


def kselftest(cmake, build, kselftest_dir):
    runner = selftest_runner()
    faults = []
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
        subprocess.run(["tar", "-xf", runner, "-C", root], check=True)
        settings = root / COLLECTION / "settings"
        text = settings.read_text() if settings.exists() else ""
        timeout = re.search(r"^timeout=(\d+)$", text, re.M)
        if not timeout:
            faults.append(f"{settings} sets no timeout")
        for status, default, forced, _ in PROGRAMS:
            expected = {"default": default, "forced": forced}
            if status is not None:
                stand_in(root / COLLECTION / COLLECTION, status)
            run = subprocess.run(
                ["sh", root / "run_kselftest.sh", "-c", COLLECTION],
                capture_output=True,
                text=True,
                timeout=300,
            )
            print(f"--- run_kselftest.sh, {describe(status)}:\n{run.stdout}{run.stderr}", end="")
            found = check_ktap(run.stdout, expected, status, timeout and timeout.group(1))
            if run.stderr:
                found.append(f"the runner wrote to stderr: {run.stderr!r}")
            faults += [f"{describe(status)}: {fault}" for fault in found]
    return faults


LAVA_SIGNAL = re.compile(r"<LAVA_SIGNAL_([A-Z]+)(?: (.*))?>")


def check_signals(text, expected, status, result_dir):
    """What in the signals of a run of the test definition differs from
    expected (each test mapped to its result)."""
    # A test case's log: its lines between STARTTC and ENDTC, or for one
    # recorded with --result those since the signal before.
    faults, results, open_case, logs, since = [], {}, None, {}, []
    for line in text.splitlines():
        match = LAVA_SIGNAL.fullmatch(line)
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
    if results != expected:
        faults.append(f"results {results}, not {expected}")
    for test, result in expected.items():
        recorded = result_dir / "results" / test / "result"
        if not recorded.exists() or recorded.read_text().strip() != result:
            faults.append(f"{recorded} does not hold {result}")
        line = expected_line(status, test)
        if line and line not in logs.get(test, []):
            faults.append(f"{test}: its test case's log lacks {line!r}: {logs.get(test)}")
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
    params, then the job's (PROGRAM), then set -e and the steps."""
    lines = [f"{name}='{value or ''}'" for name, value in definition.get("params", {}).items()]
    lines += [f"PROGRAM='{program}'", "set -e"]
    lines += [step for step in definition["run"]["steps"] if step is not None]
    return "\n".join(lines) + "\n"


def lava(program, testdef):
    try:
        import yaml  # pylint: disable=import-outside-toplevel
    except ImportError as error:
        raise Unavailable("python3 has no yaml module (Debian package python3-yaml)") from error
    definition = yaml.safe_load(Path(testdef).read_text())
    faults = []
    with tempfile.TemporaryDirectory() as directory:
        scratch = Path(directory)
        helpers = lava_shell(scratch)
        for status, default, _, forced in PROGRAMS:
            expected = {"default": default, "forced": forced}
            target = Path(program)
            if status is not None:
                target = scratch / f"stand-in-{status}"
                stand_in(target, status)
            result_dir = scratch / f"results-{describe(status).replace(' ', '-')}"
            script = scratch / "run.sh"
            script.write_text(run_script(definition, target))
            environment = dict(os.environ, LAVA_RESULT_DIR=str(result_dir))
            environment["PATH"] = f"{helpers}:{environment['PATH']}"
            # One stream, as on a LAVA device's console.
            run = subprocess.run(
                ["sh", script],
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                timeout=300,
                env=environment,
            )
            print(f"--- the test definition's steps, {describe(status)}:\n{run.stdout}", end="")
            found = check_signals(run.stdout, expected, status, result_dir)
            if run.returncode != 0:
                found.append(f"the steps exited {run.returncode}")
            faults += [f"{describe(status)}: {fault}" for fault in found]
    return faults


def main(argv):
    commands = {"kselftest": 4, "lava": 3, "fetch": 1}
    if len(argv) < 2 or commands.get(argv[1]) != len(argv) - 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        if argv[1] == "fetch":
            update = os.getuid() == 0
            runners = [selftest_runner(update), cached_deb("lava-dispatcher", update)]
            print(f"kernel CI runners cached: {runners[0]}, {runners[1]}")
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
    print(f"{argv[1]}: default skipped, forced failed, the stand-ins' 0, 1 and 77 as due")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
