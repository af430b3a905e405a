#!/bin/sh
# Builds the libFuzzer targets (clang) and runs each one for a while, every
# run in a sandbox, then prints the executions per target and any crash.
#
# usage: tools/fuzz.sh [SECONDS] [TARGET...]
#        tools/fuzz.sh --reproduce TARGET INPUT   (runs one input, with the
#        target's trace output where it has one)
#   SECONDS   per target, default 60 (the short run of tools/test-all.sh);
#             give e.g. 1800 for a longer campaign
#   TARGET    fuzz_control fuzz_ports fuzz_ascii fuzz_lister fuzz_monitor fuzz_go
#             fuzz_handover (default: all
#             that are built)
# environment: FUZZ_BUILD (default build-fuzz), FUZZ_KEEP=1 keeps the work
#   directory (corpora, logs, crash inputs) even when nothing was found,
#   FUZZ_JOBS (default 1) parallel workers per target, FUZZ_NO_BUILD=1 runs
#   the targets as they are built, FUZZ_TIMEOUT (default 10) seconds for one
#   input before it counts as a hang.
#
# The sandbox (run as root): a private mount namespace whose every file
# system is remounted read-only except the work directory, with the system
# tests' fixture /etc over /etc (the login accounts, no anonymous account
# and no change-root list: a change of root would confine the fuzzer
# itself) and /var/log/wtmp on /dev/null; and a private network namespace
# with only its own loopback, where the session's fixture addresses belong
# to no interface, so no data connection reaches anything. The control
# target refuses to run outside such a sandbox.
#
# Exit status: 0 when no target found anything, 1 when one did (the
# reproducer is named in the summary), 2 on a setup failure.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
reproduce=""
if [ "${1:-}" = --reproduce ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --reproduce TARGET INPUT" >&2; exit 2; }
  reproduce=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
  set -- "$2"
fi
case "${1:-}" in
  '' | *[!0-9]*) ;;
  *) seconds=$1; shift ;;
esac
build=${FUZZ_BUILD:-$top/build-fuzz}
jobs=${FUZZ_JOBS:-1}

if [ "$(id -u)" != 0 ]; then
  echo "fuzz.sh needs root (mount and network namespaces)" >&2
  exit 2
fi

if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
  cmake -S "$top" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DWHARFD_FUZZ=ON >/dev/null
  if ! cmake --build "$build" --target fuzz_targets -j"$(nproc)" >"$build/fuzz-build.log" 2>&1; then
    grep -E 'error|Error' "$build/fuzz-build.log" | head -20 >&2
    echo "fuzz.sh: the fuzz build failed (log: $build/fuzz-build.log)" >&2
    exit 2
  fi
fi

if [ $# -eq 0 ]; then
  for t in fuzz_control fuzz_ports fuzz_ascii fuzz_lister fuzz_monitor fuzz_go fuzz_handover; do
    [ -x "$build/$t" ] && set -- "$@" "$t"
  done
fi

W=$(mktemp -d /tmp/wharfd-fuzz.XXXXXX)
chmod 711 "$W"
found=no
cleanup() {
  if [ "$found" = no ] && [ "${FUZZ_KEEP:-0}" != 1 ]; then rm -rf "$W"; else echo "work directory kept: $W"; fi
}
trap cleanup EXIT

# The fixture /etc of the system tests, less what would confine or strand
# the fuzzing process: the anonymous account and the change-root list. The
# accounts share one home, whose incoming directory the control target
# empties before every input.
mkdir -p "$W/fixture" "$W/home/pub" "$W/home/incoming" "$W/tmp" "$W/artifacts" "$W/logs"
echo hello >"$W/home/pub/hello.txt"
chmod 1777 "$W/home/incoming"
# A crash while the session runs as its login writes the reproducer as
# that user.
chmod 1777 "$W/artifacts" "$W/tmp"
/usr/bin/python3 "$top/tests/system/fixture.py" "$W/fixture" >/dev/null
sed -i -e '/^ftp:/d' -e '/^anonymous:/d' "$W/fixture/etc/passwd" "$W/fixture/etc/shadow"
: >"$W/fixture/etc/ftpchroot"
rm -f "$W/fixture/etc/nologin"
sed -i -e "s|:$W/fixture/home/[a-z]*:|:$W/home:|" "$W/fixture/etc/passwd"
: >"$W/fixture/log/wtmp"

# Runs "$@" in the sandbox.
sandboxed() {
  unshare --mount --net --propagation private -- sh -c '
    set -e
    W=$1; shift
    # With the loopback down, binds to foreign IPv4 addresses succeed.
    ip link set lo up
    mount --bind "$W/fixture/etc" /etc
    mount --bind "$W/fixture/log" /var/log
    mount --bind /dev/null /var/log/wtmp
    mount --bind "$W" "$W"
    # Read-only everywhere but the work directory; /proc and /sys stay as
    # they are (the sanitizers read /proc), mounts under /mnt are not ours.
    awk "{print \$5}" /proc/self/mountinfo | while read -r mp; do
      case "$mp" in
        "$W" | "$W"/* | /proc | /proc/* | /sys | /sys/* | /mnt/*) ;;
        *) mount -o remount,bind,ro "$mp" 2>/dev/null || true ;;
      esac
    done
    if touch /.wharfd-fuzz-probe 2>/dev/null; then
      echo "sandbox: the root file system is still writable" >&2
      exit 2
    fi
    cd "$W/tmp"
    exec env TMPDIR="$W/tmp" WHARFD_FUZZ_WORK="$W" "$@"' sh "$W" "$@"
}

# Target-specific libFuzzer options.
options_for() {
  case "$1" in
    fuzz_control) echo "-max_len=2048 -rss_limit_mb=4096" ;;
    fuzz_lister) echo "-max_len=512 -close_fd_mask=2" ;;
    *) echo "-max_len=4096" ;;
  esac
}

if [ -n "$reproduce" ]; then
  cp "$reproduce" "$W/tmp/input"
  status=0
  sandboxed env LSAN_OPTIONS="suppressions=$top/tests/fuzz/lsan.supp" WHARFD_FUZZ_TRACE=1 \
    "$build/$1" "$W/tmp/input" || status=$?
  exit "$status"
fi

printf '%-14s %12s %10s %8s  %s\n' target executions "exec/s" corpus result >"$W/summary"
for t in "$@"; do
  corpus=$W/corpus/$t
  mkdir -p "$corpus"
  seeds=$top/tests/fuzz/corpus/${t#fuzz_}
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null || true
  before=$(ls "$corpus" | wc -l)
  status=0
  parallel=""
  [ "$jobs" -gt 1 ] && parallel="-jobs=$jobs -workers=$jobs"
  # A smaller quarantine keeps the fuzzing process small, and so its forks
  # for the lister cheap.
  # shellcheck disable=SC2046,SC2086
  sandboxed env LSAN_OPTIONS="suppressions=$top/tests/fuzz/lsan.supp" ASAN_OPTIONS=quarantine_size_mb=16 \
    "$build/$t" $(options_for "$t") -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" \
    -print_final_stats=1 -artifact_prefix="$W/artifacts/$t-" $parallel "$corpus" >"$W/logs/$t.log" 2>&1 ||
    status=$?
  stats="$W/logs/$t.log"
  if [ "$jobs" -gt 1 ]; then
    # The workers' logs hold the statistics. The parent's status tells
    # nothing (it ends its workers at the time limit); findings show as
    # reproducers or reports.
    cat "$W"/tmp/fuzz-*.log >"$W/logs/$t.workers.log" 2>/dev/null || true
    rm -f "$W"/tmp/fuzz-*.log
    stats="$W/logs/$t.workers.log"
    status=0
    grep -q -E '^==[0-9]+== ?ERROR|invariant failed' "$stats" && status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$stats" | awk '{s += $1} END {print s + 0}')
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$stats" | awk '{s += $1} END {print s + 0}')
  after=$(ls "$corpus" | wc -l)
  crashes=$(ls "$W/artifacts" | grep "^$t-" || true)
  if [ -n "$crashes" ] || [ "$status" != 0 ]; then
    found=yes
    result="FOUND (status $status): $(echo "$crashes" | sed "s|^|$W/artifacts/|" | tr '\n' ' ') log $W/logs/$t.log"
  else
    result=ok
  fi
  printf '%-14s %12s %10s %8s  %s\n' "$t" "$runs" "$rate" "$before->$after" "$result" >>"$W/summary"
done
cat "$W/summary"
[ "$found" = no ]
