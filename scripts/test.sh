#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: an
# optimised GCC build, and a clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer, which also runs the libFuzzer targets for a
# bounded time. Prints how long each step took before the last test run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VEMRIX_JOBS:-$(nproc)}
export VEMRIX_JOBS=$jobs
# Each test program runs as 4 processes, each with its share of the tests,
# instead of one process per test: start-up was half the sanitized run's time.
# VEMRIX_TEST_SHARDS=0 gives one CTest test per test.
export VEMRIX_TEST_SHARDS=${VEMRIX_TEST_SHARDS:-4}

times=()
step() {  # step NAME COMMAND...: runs COMMAND and records its wall time
  local name=$1; shift
  local t0=$SECONDS
  "$@"
  times+=("$(printf '%5ds  %s' $((SECONDS - t0)) "$name")")
}

step "dependencies" bash scripts/install-deps.sh
step "optimised build (library, tests, benchmarks, example)" \
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release
step "optimised tests" ctest --test-dir build --output-on-failure -j "$jobs"

# intercept_tls_get_addr=0: clang 14's LeakSanitizer misreads the dynamic TLS
# of the libraries the WebGPU path loads and crashes in its exit-time scan
# ("Tracer caught signal 11" after "DTLS ... at 0x1cba-0x2400002dbc").
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
step "sanitizer build (library, tests, fuzz targets)" bash scripts/sanitize.sh
step "fuzz targets" bash scripts/fuzz.sh

echo "time per step (${jobs} build jobs):"
printf '%s\n' "${times[@]}"
echo "the sanitized tests follow; slowest build steps: scripts/slowest-tus.sh build|build-asan"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
