#!/usr/bin/env bash
# Builds the libFuzzer targets (in the sanitizer build) and runs each for a
# bounded time (VEMRIX_FUZZ_SECONDS, default 20), VEMRIX_JOBS targets at once
# (each fuzzer is single-threaded). Seeds: fuzz/corpus/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${VEMRIX_FUZZ_SECONDS:-20}
jobs=${VEMRIX_JOBS:-$(nproc)}
bash scripts/sanitize.sh
shopt -s nullglob

fuzz_one() {  # fuzz_one BINARY: runs one target; its log goes to build-asan/
  local bin=$1 name=${1##*/fuzz_}
  local work=build-asan/corpus/$name log=build-asan/fuzz-$name.log
  mkdir -p "$work"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  if ! "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" "${seeds[@]}" > "$log" 2>&1; then
    echo "fuzz target $name failed:"; tail -50 "$log"; return 1
  fi
  echo "fuzzed $name for ${secs}s: $(grep -E 'stat::number_of_executed_units' "$log" | tr -s ' ' || true)"
}

status=0
running=0
for bin in build-asan/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
