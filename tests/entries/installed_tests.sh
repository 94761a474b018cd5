#!/bin/sh
# Installs the build's installed tests into a scratch prefix and runs them
# there with gnome-desktop-testing-runner, as a distribution would after
# installing them: the default test must be reported as skipped and the
# forced one as failed with status 1 (Linux ties a tracee to the thread that
# traced it), and the runner must exit 2 (a test failed). Also checks that a
# DESTDIR install keeps the staging directory out of Exec. Skips (status 77)
# where the runner is not installed; GNOME_DESKTOP_TESTING_RUNNER names
# another one. PTRACE_TEST_PROGRAM, as for the behaviour suite, names the
# executable to run in place of the build's: it is installed over the
# build's, so that the runner starts it through the build's key files.
# usage: installed_tests.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2 name=ptrace_after_thread_exit
runner=${GNOME_DESKTOP_TESTING_RUNNER:-gnome-desktop-testing-runner}
command -v "$runner" >/dev/null || {
  echo "$runner not found (Debian package gnome-desktop-testing)"
  exit 77
}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$cmake" --install "$build" --prefix "$dir/prefix" >/dev/null || exit 1
installed=$dir/prefix/libexec/installed-tests/$name/$name
if [ -n "${PTRACE_TEST_PROGRAM:-}" ]; then
  cp "$PTRACE_TEST_PROGRAM" "$installed" || exit 1
  echo "installed tests: running $PTRACE_TEST_PROGRAM in place of the build's program"
fi
fail=""
# The runner starts what Exec names: the installed executable.
for test in default:"" forced:" run"; do
  key_file=$dir/prefix/share/installed-tests/$name/${test%%:*}.test
  grep -qxF "Exec=$installed${test#*:}" "$key_file" || fail="$fail
$key_file does not run $installed${test#*:}"
done

"$runner" --timeout 60 --dir "$dir/prefix/share" $name >"$dir/out" 2>&1
status=$?
cat "$dir/out"
for line in "SKIP: $name/default.test" \
  "FAIL: $name/forced.test (Child process exited with code 1)"; do
  grep -qxF "$line" "$dir/out" || fail="$fail
missing from the runner's output: $line"
done
grep -q '^SUMMARY: total=2; passed=0; skipped=1; failed=1;' "$dir/out" ||
  fail="$fail
the runner did not run exactly the two tests, one skipped and one failed"
[ "$status" -eq 2 ] || fail="$fail
the runner exited $status, not 2 (a test failed)"

# Staged for packaging: files under DESTDIR, Exec under the prefix alone.
DESTDIR=$dir/stage "$cmake" --install "$build" --prefix /usr >/dev/null || exit 1
for test in default:"" forced:" run"; do
  key_file=$dir/stage/usr/share/installed-tests/$name/${test%%:*}.test
  expected="Exec=/usr/libexec/installed-tests/$name/$name${test#*:}"
  grep -qxF "$expected" "$key_file" || fail="$fail
$key_file lacks the line: $expected"
done
[ -x "$dir/stage/usr/libexec/installed-tests/$name/$name" ] ||
  fail="$fail
the DESTDIR install has no executable under usr/libexec/installed-tests"

[ -z "$fail" ] || { echo "installed tests:$fail"; exit 1; }
echo "installed tests: default skipped, forced failed, as expected; runner status $status"
