#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: an
# optimised build, and a build under AddressSanitizer + UndefinedBehaviorSanitizer.
# The libFuzzer targets run for a bounded time in between.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VEMRIX_JOBS:-$(nproc)}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

bash scripts/fuzz.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIX_SANITIZE=ON -DVEMRIX_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$jobs"
