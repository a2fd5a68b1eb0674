#!/usr/bin/env bash
# Installs what is missing, builds the library and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEMRIX_BUILD_TESTS=OFF -DVEMRIX_BUILD_BENCH=OFF
./build/vemrix_demo
