#!/bin/sh
# Installs what is needed, builds, and runs every test: the unit tests and
# the system tests (as root, in a private mount namespace).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
"$top/tools/install-deps.sh"
"$top/tools/build.sh" "$build"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
# The benchmark at tiny sizes, one round: proves every measured path still
# works against the peer server (it never fails for slowness).
"$top/bench/run.sh" --smoke --strict --wharfd "$build/wharfd"
"$top/tests/system/run.sh" "$build" -q "$@"
# A minute of fuzzing per target (tools/fuzz.sh 1800 for a longer campaign).
"$top/tools/fuzz.sh" 60
