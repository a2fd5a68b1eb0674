#!/usr/bin/env bash
# One clang build under AddressSanitizer + UndefinedBehaviorSanitizer serves
# both the sanitized test run and the libFuzzer targets (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DVEMRIX_SANITIZE=ON -DVEMRIX_BUILD_FUZZ=ON -DVEMRIX_BUILD_BENCH=OFF
