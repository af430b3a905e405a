#!/bin/sh
# Builds wharfd and its tests into BUILD_DIR (default: build).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
# WHARFD_WERROR=ON (as CI sets it) makes every compiler warning an error.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DWHARFD_WERROR=${WHARFD_WERROR:-OFF} >/dev/null
cmake --build "$build" -j"$(nproc)"
