#!/usr/bin/env python3
"""Runs the suite as a test runner starts the program: first records how
RUNNER (kselftest, lava or installed, tests/kernel-ci/kernel_ci.py) starts its
program, with PROBE (runner_probe) in the program's place; then starts
SUITE with what the probe wrote down, replayed:

- the runner's variables, and the suite's own (PTRACE_TEST_*, GTEST_*) with
  PTRACE_TEST_START=shell, so that every run that no launcher watches gets
  the runner's variables alone, as the probe did;
- its argv[0] (PTRACE_TEST_ARGV0, which the launcher's runs take);
- its working directory: the program's own directory where the runner
  started the probe in its own, else another (the suite's);
- its descriptors: stdin, and each above 2, open on a file of the same
  kind (/dev/null, a pipe's end, a socket, an unlinked scratch file) with
  the same access, so that every run of the program inherits them.
Nothing of the recording is left behind.

Exits 77, saying why, where the runner cannot be had here.

usage: recorded.py RUNNER PROBE PROGRAM SUITE
"""

import os
import socket
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "kernel-ci"))
import kernel_ci  # noqa: E402


def replay_descriptor(number, target, flags):
    """Opens descriptor NUMBER on a file like TARGET, with FLAGS' access."""
    access = flags & os.O_ACCMODE
    if target.startswith("pipe:"):
        read, write = os.pipe()
        keep, other = (write, read) if access == os.O_WRONLY else (read, write)
        os.dup2(keep, number)
        for fd in (keep, other):
            if fd != number:
                os.close(fd)
        return
    if target.startswith("socket:"):
        mine, theirs = socket.socketpair()
        os.dup2(theirs.fileno(), number)
        mine.detach()  # the other end stays open, as the runner's did
        return
    if target.startswith("/dev/"):
        fd = os.open(target if os.path.exists(target) else "/dev/null", access)
    else:
        fd, path = tempfile.mkstemp(prefix="recorded-descriptor-")
        os.unlink(path)
        if access != os.O_RDWR:
            reopened = os.open(f"/proc/self/fd/{fd}", access)
            os.close(fd)
            fd = reopened
    if fd != number:
        os.dup2(fd, number)
        os.close(fd)


def main(argv):
    if len(argv) != 5 or argv[1] not in ("kselftest", "lava", "installed"):
        print(__doc__, file=sys.stderr)
        return 2
    runner, probe, program, suite = argv[1:]
    program = os.environ.get("PTRACE_TEST_PROGRAM") or program
    try:
        with tempfile.TemporaryDirectory(prefix="recorded-") as scratch:
            text = kernel_ci.record(runner, probe, Path(scratch))
    except kernel_ci.Unavailable as why:
        print(f"the {runner} runner cannot be had here: {why}")
        return 77
    argv0, cwd, variables, descriptors = "", "", {}, []
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "argv0":
            argv0 = rest
        elif kind == "cwd":
            cwd = rest
        elif kind == "env":
            name, _, value = rest.partition("=")
            variables[name] = value
        elif kind == "fd":
            parts = rest.split(" ")
            descriptors.append((int(parts[0]), " ".join(parts[1:-1]), int(parts[-1])))
    own_directory = cwd.endswith("/" + kernel_ci.COLLECTION)
    print(f"{runner}: the program starts as {argv0}, in "
          f"{'its own directory' if own_directory else 'a directory of the runner'}, with"
          f" {len(variables)} variables and the descriptors"
          f" {', '.join(f'{n} ({t})' for n, t, _ in descriptors)}", flush=True)
    for name, value in os.environ.items():
        if name.startswith(("PTRACE_TEST_", "GTEST_")):
            variables[name] = value
    variables.update(PTRACE_TEST_START="shell", PTRACE_TEST_ARGV0=argv0)
    os.chdir(Path(program).resolve().parent if own_directory else Path(suite).resolve().parent)
    for number, target, flags in descriptors:
        if number == 0 or number > 2:
            replay_descriptor(number, target, flags)
            os.set_inheritable(number, True)
    os.execve(suite, [suite], variables)
    return 126


if __name__ == "__main__":
    sys.exit(main(sys.argv))
