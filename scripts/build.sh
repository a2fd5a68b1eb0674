#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds into DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
jobs=${VEMRIX_JOBS:-$(nproc)}
# VEMRIX_TEST_SHARDS (when set): processes per test program (see
# cmake/vemrix_helpers.cmake), also for an existing build folder.
shards=()
[ -n "${VEMRIX_TEST_SHARDS:-}" ] && shards=("-DVEMRIX_TEST_SHARDS=$VEMRIX_TEST_SHARDS")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" "${shards[@]}"
elif [ ${#shards[@]} -gt 0 ]; then
  cmake "$dir" "${shards[@]}" > /dev/null
fi
cmake --build "$dir" -j "$jobs"
