#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitizer build) and runs each for a
# bounded time (VEMRIX_FUZZ_SECONDS, default 20). Seeds: fuzz/corpus/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${VEMRIX_FUZZ_SECONDS:-20}
bash scripts/sanitize.sh
shopt -s nullglob
status=0
for bin in build-asan/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  work=build-asan/corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "fuzzing $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" "${seeds[@]}" \
       > "build-asan/fuzz-$name.log" 2>&1; then
    echo "fuzz target $name failed:"; tail -50 "build-asan/fuzz-$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units" "build-asan/fuzz-$name.log" || true
  fi
done
exit $status
