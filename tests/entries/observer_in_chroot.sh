#!/bin/sh
# Runs the observer's own rows inside a chroot, as package builders run
# builds, with a bind mount of the same disk beside it (as they bind-mount
# build trees): there / is no mount point, and the bind mount is the first
# mount of that file system that the observer finds. Its report must still
# name each changed file by its whole path. As root (77 otherwise).
# usage: observer_in_chroot.sh SUITE PROBE
set -eu
[ "$(id -u)" -eq 0 ] || { echo "needs root, to chroot and mount"; exit 77; }
command -v mount >/dev/null || { echo "mount is not installed (apt-get install -y mount)"; exit 77; }
suite=$1 probe=$2
root=$(mktemp -d "$(dirname "$suite")/chroot.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/proc" "$root/dev" "$root/tmp" "$root/tree" "$root/bound"
chmod 1777 "$root/tmp"
cp "$suite" "$root/suite"
cp "$probe" "$root/probe"
# The tables the suite reads.
top=$(cd "$(dirname "$0")/../.." && pwd)
cp "$top/tests/tables/c-libraries" "$top/tests/tables/row-sets" "$top/tests/tables/differences" \
  "$top/kernel-ci/errors" "$top/kernel-ci/outcomes" "$root/"
# The suite's libraries and loader, as ldd lists them.
for lib in $(ldd "$suite" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp "$lib" "$root$lib"
done
# The mounts live in a namespace of their own, gone with it; where none
# can be made (a profile refusing new namespaces), there is no check.
# Inside a chroot, where / is no mount point, the namespace keeps the
# propagation it has, and what came back here is unmounted at the end.
why=$(unshare --mount --propagation unchanged true 2>&1) ||
  { echo "no mount namespace here: $why"; exit 77; }
propagation=private
unshare --mount --propagation private true 2>/dev/null || propagation=unchanged
mknod -m 666 "$root/dev/null" c 1 3
status=0
unshare --mount --propagation "$propagation" sh -c '
  root=$1
  mount --bind "$root/tree" "$root/bound" && mount -t proc proc "$root/proc" ||
    exit 125
  TMPDIR=/tmp PTRACE_TEST_PROBE=/probe PTRACE_TEST_C_LIBRARIES=/c-libraries \
    PTRACE_TEST_ERRORS=/errors PTRACE_TEST_ROW_SETS=/row-sets \
    PTRACE_TEST_DIFFERENCES=/differences PTRACE_TEST_OUTCOMES=/outcomes chroot "$root" /suite --gtest_filter="Probe/Observer.*:ObserverOutside.*"
' sh "$root" || status=$?
for point in proc bound; do
  ! grep -q " $root/$point " /proc/self/mounts || umount "$root/$point"
done
if grep -q " $root/" /proc/self/mounts; then
  trap - EXIT
  echo "cannot unmount what the check mounted under $root"
  exit 1
fi
exit "$status"
