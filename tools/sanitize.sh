#!/bin/sh
# Builds the server and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan, -DWHARFD_SANITIZE=ON) and runs the
# unit tests and the whole system-test suite against that build.
#
# usage: tools/sanitize.sh [pytest arguments for the system tests]
# environment: SANITIZE_BUILD (default build-asan)
#
# How a sanitizer report fails the run: the server sends its standard error
# to /dev/null by design, so reports cannot go to the terminal. Every
# instrumented process writes its sanitizer output to $R/asan.<pid>
# (log_path). The runtime opens that file when it first writes, under the
# writing process's pid: the process the launcher started (the monitor) can
# always do so, but a serving process forked from it lives in a changed root
# under a system-call filter and cannot create a file. So the system tests run
# with the runtime silent until it has something to report (no verbosity: a
# chatty runtime would try to open its file on every forked process and die
# there), and a report from a serving process shows as the failure of the
# test that met it: every report aborts the process (abort_on_error,
# halt_on_error). After the tests, any "ERROR: AddressSanitizer", "ERROR:
# LeakSanitizer" or "runtime error:" in the files fails the run, whatever the
# tests said; the reports are printed.
#
# Leak checks run for the unit tests only: a session ends with _exit, so
# LeakSanitizer never runs there, and the lister's child would report the
# session's heap that it inherited at fork.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD:-$top/build-asan}

cmake -S "$top" -B "$build" -DWHARFD_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$(nproc)"

R=$(mktemp -d /tmp/wharfd-sanitize.XXXXXX)
# Sessions write their reports after switching to the login's identity.
chmod 1777 "$R"
# A flag that a runtime does not know makes it warn on standard error at
# start-up, which under a super-server is the control connection: each
# variable holds only its own runtime's flags.
common="log_path=$R/asan:abort_on_error=1:halt_on_error=1"
ubsan="$common:print_stacktrace=1"

status=0
echo "== unit tests (ASan+UBSan, leak checks on)"
(cd "$build" && ASAN_OPTIONS="$common:detect_leaks=1" UBSAN_OPTIONS="$ubsan" \
  ctest --output-on-failure -j"$(nproc)") || status=1

echo "== system tests (ASan+UBSan)"
ASAN_OPTIONS="$common:detect_leaks=0" UBSAN_OPTIONS="$ubsan" \
  "$top/tests/system/run.sh" "$build" -q "$@" || status=1

reports=$(grep -l -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$R"/asan.* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "== sanitizer reports"
  for f in $reports; do
    echo "--- $f"
    grep -v -E '^==[0-9]+==(Registered|Unregistered) root region|^==[0-9]+==AddressSanitizer: failed to intercept' "$f"
  done
  status=1
else
  echo "== no sanitizer reports"
fi
[ "$status" = 0 ] && rm -rf "$R"
[ "$status" = 0 ] || echo "sanitizer run failed; reports kept in $R"
exit "$status"
