#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (VEMRIX_FUZZ_SECONDS, default 30). Seeds: fuzz/corpus/NAME/ when present.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${VEMRIX_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMRIX_BUILD_FUZZ=ON -DVEMRIX_BUILD_TESTS=OFF -DVEMRIX_BUILD_BENCH=OFF
shopt -s nullglob
status=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" "${seeds[@]}" \
       > "build-fuzz/$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -50 "build-fuzz/$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units" "build-fuzz/$name.log" || true
  fi
done
exit $status
