#!/usr/bin/env bash
# gpu-real-size-check.sh [TASK...]: the GPU road at real model sizes against
# the CPU, through the C interface (bench/gpu_real_size_check.cpp). Writes
# models in the published shapes with random weights under
# $VEMRIX_CHECK_DIR (default /tmp/vemrix-real-size, about 2.2 GB, kept for
# later runs), runs each task once on the CPU (kept for later runs), then on
# the GPU at each storage-binding cap of $VEMRIX_CHECK_CAPS (default
# "adapter 8M 4M"; "adapter" is the adapter's own limit), and compares every
# result. Tasks:
# chat minilm mpnet cross roberta (default all). $VEMRIX_CHECK_CPUS (for
# example 12-14) pins every run to those cores. VEMRIX_CHECK_CALLS=single
# leaves out the encoder tasks' batches of 32 on the GPU.
# VEMRIX_CHECK_LOAD=1 (with VEMRIX_CHECK_CPUS) keeps a busy loop running on
# each of those cores during every GPU run, so the software driver's
# threads share them. Exits 1 when a GPU call failed or differed from the
# CPU.
#
# On Mesa's software Vulkan driver this takes hours; it is not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VEMRIX_BUILD_DIR:-build}
work=${VEMRIX_CHECK_DIR:-/tmp/vemrix-real-size}
caps=${VEMRIX_CHECK_CAPS:-adapter 8M 4M}
tasks=${*:-chat minilm mpnet cross roberta}
pin=()
[ -n "${VEMRIX_CHECK_CPUS:-}" ] && pin=(taskset -c "$VEMRIX_CHECK_CPUS")
if [ "${VEMRIX_CHECK_LOAD:-0}" = 1 ] && [ -z "${VEMRIX_CHECK_CPUS:-}" ]; then
  echo "VEMRIX_CHECK_LOAD=1 needs VEMRIX_CHECK_CPUS" >&2
  exit 2
fi

# The cores of a list such as "5-9,12".
cores() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
loops=()
stop_load() {
  local p
  for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${loops[@]}"; do wait "$p" 2>/dev/null || true; done
  loops=()
}
start_load() {
  [ "${VEMRIX_CHECK_LOAD:-0}" = 1 ] || return 0
  local core
  for core in $(cores "$VEMRIX_CHECK_CPUS"); do
    taskset -c "$core" bash -c 'while :; do :; done' &
    loops+=($!)
  done
}
trap stop_load EXIT

cmake --build "$build" --target gpu_real_size_check >/dev/null
tool=$build/bench/gpu_real_size_check
mkdir -p "$work/results"
"${pin[@]}" "$tool" prepare "$work"

status=0
for task in $tasks; do
  cpu=$work/results/$task.cpu.json
  [ -f "$cpu" ] || env -u VEMRIX_CHECK_CALLS "${pin[@]}" "$tool" run "$work" "$task" cpu "$cpu"
  for cap in $caps; do
    out=$work/results/$task.gpu.$cap.json
    start_load
    if [ "$cap" = adapter ]; then
      env -u VEMRIX_GPU_MAX_STORAGE_BINDING "${pin[@]}" "$tool" run "$work" "$task" gpu "$out"
    else
      VEMRIX_GPU_MAX_STORAGE_BINDING=$cap "${pin[@]}" "$tool" run "$work" "$task" gpu "$out"
    fi
    stop_load
    echo "== $task, binding cap $cap, against the CPU"
    "$tool" compare "$cpu" "$out" || status=1
  done
done
exit $status
