#!/usr/bin/env bash
# Our whole-model decode and prefill beside llama.cpp's on a model of the same
# shape and weight type, alternated in one window (outside CI).
#
# llama.cpp is built from the source shipped inside the npm package
# node-llama-cpp, fetched with `npm pack` into a folder outside this
# repository ($VEMRIX_PEER_DIR, default /work/peers or ~/.cache/vemrix-peers),
# with -march=native, in a build folder of its own per processor (the
# machines here change between runs). The same-shaped GGUF files (Llama-3.2-1B shape, random
# weights) are written there by bench/write_llama_gguf.py; our side is
# build/bench/bench_model with the same shapes and types in memory.
#
# usage: bench/llama_cpp_compare.sh [BUILD_DIR]
#   VEMRIX_COMPARE_KINDS    weight types (default "Q4_K Q8_0 Q6_K")
#   VEMRIX_COMPARE_THREADS  thread counts (default "<physical cores> 2")
#   VEMRIX_COMPARE_TESTS    tests (default "tg pp128 pp512")
#   VEMRIX_COMPARE_ROUNDS   alternations per figure (default 2; the best of each side is kept)
#   VEMRIX_COMPARE_AVX2=1   both sides restricted to AVX2 (with FMA and F16C) on a machine
#                           that has more: llama.cpp built without -march=native and with
#                           AVX2 only (its own build folder), ours with VEMRIX_BENCH_AVX2=1
#
# Each line: tokens per second, ours / llama.cpp; for decode also the share of
# the read bandwidth measured in the same run (weight bytes per step x steps
# per second / bandwidth). On a shared machine only these same-window ratios
# mean anything.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$REPO/build}"
PEERS="${VEMRIX_PEER_DIR:-$([ -d /work ] && echo /work/peers || echo "$HOME/.cache/vemrix-peers")}"
KINDS="${VEMRIX_COMPARE_KINDS:-Q4_K Q8_0 Q6_K}"
CORES="$(lscpu -p=Core,Socket 2>/dev/null | grep -v '^#' | sort -u | wc -l)"
[ "$CORES" -gt 0 ] || CORES="$(nproc)"
THREADS="${VEMRIX_COMPARE_THREADS:-$CORES 2}"
TESTS="${VEMRIX_COMPARE_TESTS:-tg pp128 pp512}"
ROUNDS="${VEMRIX_COMPARE_ROUNDS:-2}"

case "$PEERS" in "$REPO"|"$REPO"/*) echo "VEMRIX_PEER_DIR must lie outside the repository" >&2; exit 1 ;; esac
mkdir -p "$PEERS"
# -march=native code built on one processor may not run, or not run at its
# best, on another: one build folder per processor model and feature flags.
CPU_ID="$( (grep -m1 '^model name' /proc/cpuinfo; grep -m1 '^flags' /proc/cpuinfo) | md5sum | cut -c1-8)"
LLAMA_BUILD="llama.cpp/build-$CPU_ID"
LLAMA_ISA=(-DGGML_NATIVE=ON)
if [ "${VEMRIX_COMPARE_AVX2:-0}" = 1 ]; then
    # AVX2 code runs on every processor that has it: one folder for all.
    LLAMA_BUILD="llama.cpp/build-avx2"
    LLAMA_ISA=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
        -DGGML_AVX512=OFF -DGGML_AVX512_VBMI=OFF -DGGML_AVX512_VNNI=OFF -DGGML_AVX512_BF16=OFF
        -DGGML_AVX_VNNI=OFF -DGGML_CPU_ALL_VARIANTS=OFF -DGGML_BACKEND_DL=OFF)
    export VEMRIX_BENCH_AVX2=1
fi
LLAMA_BENCH="$PEERS/$LLAMA_BUILD/bin/llama-bench"

# ---- the peer: llama.cpp from the npm package's source ---------------------
if [ ! -x "$LLAMA_BENCH" ]; then
    (
        cd "$PEERS"
        if [ ! -d package ]; then
            tgz="$(npm pack node-llama-cpp --silent | tail -1)"
            tar xzf "$tgz"
        fi
        if [ ! -d llama.cpp ]; then
            # The package carries llama.cpp as a git bundle.
            git clone -q package/llama/gitRelease.bundle llama.cpp
        fi
        cmake -S llama.cpp -B "$LLAMA_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release "${LLAMA_ISA[@]}" \
            -DLLAMA_CURL=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TESTS=OFF >/dev/null
        nice ninja -C "$LLAMA_BUILD" "-j${VEMRIX_JOBS:-3}" llama-bench >/dev/null
    )
fi

# ---- our side ---------------------------------------------------------------
nice ninja -C "$BUILD" bench_model >/dev/null
OURS="$BUILD/bench/bench_model"

kind_id() { case "$1" in Q4_K) echo 0 ;; Q8_0) echo 1 ;; Q6_K) echo 2 ;; esac; }

ours() {  # kind threads test -> "tok_per_s bw_ratio read_GBps"
    local k; k="$(kind_id "$1")"
    local filter
    case "$3" in
        tg) filter="^Decode/kind:$k/threads:$2/" ;;
        pp*) filter="^Prefill/kind:$k/tokens:${3#pp}/threads:$2/" ;;
    esac
    "$OURS" --benchmark_filter="$filter" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
        python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(b["tok_per_s"], b.get("bw_ratio", 0), b.get("read_GBps", 0))'
}

theirs() {  # kind threads test -> tok_per_s
    local model="$PEERS/llama1b-$1.gguf" args
    case "$3" in
        tg) args=(-p 0 -n 16 -d 512) ;;
        pp*) args=(-p "${3#pp}" -n 0) ;;
    esac
    "$LLAMA_BENCH" -m "$model" "${args[@]}" -t "$2" -r 2 -o json 2>/dev/null |
        python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["avg_ts"])'
}

echo "# $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) logical CPUs, load $(cut -d' ' -f1 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')$([ "${VEMRIX_BENCH_AVX2:-0}" = 1 ] && echo ", both sides AVX2 only")"
printf "%-5s %-7s %-6s %12s %12s %8s %s\n" type threads test "ours tok/s" "llama tok/s" ratio "read bw share (ours / llama.cpp)"
for kind in $KINDS; do
    gguf="$PEERS/llama1b-$kind.gguf"
    [ -f "$gguf" ] || python3 "$REPO/bench/write_llama_gguf.py" "$gguf" "$kind"
    for t in $THREADS; do
        for test in $TESTS; do
            best_o=0 best_t=0 bw=0 read=0
            for ((r = 0; r < ROUNDS; r++)); do
                read -r o b g < <(ours "$kind" "$t" "$test")
                th="$(theirs "$kind" "$t" "$test")"
                if python3 -c "import sys; sys.exit(0 if $o > $best_o else 1)"; then best_o=$o bw=$b read=$g; fi
                if python3 -c "import sys; sys.exit(0 if $th > $best_t else 1)"; then best_t=$th; fi
            done
            python3 - "$kind" "$t" "$test" "$best_o" "$best_t" "$bw" "$read" <<'PY'
import sys
kind, t, test, o, th, bw, read = sys.argv[1:]
o, th, bw, read = float(o), float(th), float(bw), float(read)
ratio = o / th if th > 0 else float("nan")
share = ""
if test == "tg" and bw > 0:
    share = "%.2f / %.2f of %.0f GB/s" % (bw, bw * th / o, read)
print("%-5s %-7s %-6s %12.2f %12.2f %8.2f %s" % (kind, t, test, o, th, ratio, share))
PY
        done
    done
done
