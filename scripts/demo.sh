#!/usr/bin/env bash
# demo.sh [FOLDER] [QUESTION]: installs what is missing, builds the library
# and its main example (examples/c/rag_chat.c), then indexes a folder of
# documents (default examples/notes), searches it and chats about the hits.
#
# With the model hub reachable the example runs on the real catalogue models
# (downloaded into the model cache on the first run: "minilm-l6-v2",
# "minilm-l6-v2-cross-encoder" and "qwen2.5-0.5b-instruct", 90 + 90 + 990 MB
# of safetensors weights, about 1.17 GB). Its build folder (build-demo)
# also serves "cmake --install build-demo" (README, Install and link). Without
# it, or with VEMRIX_DEMO_OFFLINE=1, it runs against the tests' loopback hub,
# which serves tiny models with random weights at the same catalogue keys:
# every step runs, but the hits and the reply are meaningless.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

dir=build-demo
jobs=${VEMRIX_JOBS:-$(nproc)}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMRIX_BUILD_TESTS=ON \
    -DVEMRIX_BUILD_BENCH=OFF -DVEMRIX_BUILD_FUZZ=OFF
fi
# The example, and the loopback hub launcher for the offline road.
cmake --build "$dir" -j "$jobs" --target vemrix_rag_chat vemrix_test_hub

folder=${1:-examples/notes}
question=${2:-How long should the bread bake?}
hub=${VEMRIX_HUB_URL:-https://huggingface.co}
probe="$hub/sentence-transformers/all-MiniLM-L6-v2/resolve/main/config.json"

hub_reachable() {
  [ "${VEMRIX_DEMO_OFFLINE:-0}" = 1 ] && return 1
  python3 - "$probe" <<'PY' >/dev/null 2>&1
import sys, urllib.request
urllib.request.urlopen(urllib.request.Request(sys.argv[1], method="HEAD"), timeout=15)
PY
}

echo
if hub_reachable; then
  echo "== The model hub ($hub) is reachable: running with the REAL catalogue models."
  echo "   The first run downloads them (about 1.17 GB) into the model cache; later runs start at once."
  echo
  exec "./$dir/vemrix_rag_chat" "$folder" "$question"
else
  echo "== The model hub ($hub) is NOT reachable (or VEMRIX_DEMO_OFFLINE=1):"
  echo "   running against the tests' loopback hub with TINY RANDOM-WEIGHT models."
  echo "   Every step (index, search, rerank, chat) runs for real, but the search"
  echo "   ranking and the chat reply below are meaningless."
  echo
  exec "./$dir/tests/vemrix_test_hub" "./$dir/vemrix_rag_chat" "$folder" "$question"
fi
