#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: an
# optimised GCC build, and a clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer, which also runs the libFuzzer targets for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${VEMRIX_JOBS:-$(nproc)}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
ctest --test-dir build --output-on-failure -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash scripts/fuzz.sh
ctest --test-dir build-asan --output-on-failure -j "$jobs"
