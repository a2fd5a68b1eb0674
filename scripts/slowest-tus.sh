#!/usr/bin/env bash
# slowest-tus.sh [BUILD_DIR] [N]: the N (default 20) slowest steps of the last
# build in BUILD_DIR (default build/), read from ninja's own log (.ninja_log),
# with the total per kind of step. Times are wall-clock seconds: on a loaded
# machine every step looks slower, but the order still shows the next slow file.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
n=${2:-20}
log=$dir/.ninja_log
if [ ! -f "$log" ]; then
  echo "no $log: build $dir with ninja first" >&2
  exit 1
fi
# A step rebuilt several times appears once per build; keep its last entry.
awk -v n="$n" '
  /^#/ { next }
  { dur[$4] = ($2 - $1) / 1000.0 }
  END {
    for (o in dur) {
      kind = "link/other"
      if (o ~ /\.(o|obj)$/) kind = "compile"
      else if (o ~ /\.(pch|gch)$/) kind = "precompiled header"
      total[kind] += dur[o]; count[kind]++
      # object path -> "target: source" (tests/CMakeFiles/test_rag.dir/rag/x.cpp.o)
      name = o
      if (match(name, /CMakeFiles\/[^\/]*\.dir\//)) {
        target = substr(name, RSTART + 11, RLENGTH - 16)
        name = target ": " substr(name, RSTART + RLENGTH)
      }
      sub(/\.(o|obj)$/, "", name)
      printf "%9.1f  %s\n", dur[o], name | "sort -rn | head -n " n
    }
    close("sort -rn | head -n " n)
    printf "\n"
    for (k in total) printf "%9.1f  total of %d %s steps\n", total[k], count[k], k
  }' "$log"
