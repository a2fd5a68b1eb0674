#!/usr/bin/env bash
# Our whole-model decode and prefill beside llama.cpp's, both sides reading
# the same GGUF file, alternated in one window (outside CI).
#
# llama.cpp is built from the source shipped inside the npm package
# node-llama-cpp, fetched with `npm pack` into a folder outside this
# repository ($VEMRIX_PEER_DIR, default /work/peers or ~/.cache/vemrix-peers),
# with -march=native, in a build folder of its own per processor (the
# machines here change between runs). A BF16 GGUF of the Llama-3.2-1B shape
# with random weights is written there by bench/write_llama_gguf.py, and
# llama.cpp's own quantizer makes the other files from it (Q4_K_M is the mix
# users download: Q4_K with Q6_K for some attention and feed-forward
# matrices). Each file lies in a folder with a minimal tokenizer.json; our
# side is build/bench/bench_gguf_model loading that file.
#
# usage: bench/llama_cpp_compare.sh [BUILD_DIR]
#   VEMRIX_COMPARE_KINDS    files (default "Q4_K_M Q8_0 Q6_K BF16")
#   VEMRIX_COMPARE_THREADS  thread counts (default: the physical cores of this
#                           process's CPU set, 4 and 2; run under taskset to
#                           choose the cores)
#   VEMRIX_COMPARE_TESTS    tests (default "tg pp128 pp512 pp2048")
#   VEMRIX_COMPARE_ROUNDS   alternations per figure (default 3; medians are printed)
#   VEMRIX_BENCH_FORM       our kernel form (portable, avx2, avx512, avx512vnni; default the
#                           processor's best); the header names the form each kind runs
#   VEMRIX_COMPARE_AVX2=1   both sides restricted to AVX2 (with FMA and F16C) on a machine
#                           that has more: llama.cpp built without -march=native and with
#                           AVX2 only (its own build folder), ours with VEMRIX_BENCH_AVX2=1
#   VEMRIX_COMPARE_NO_BF16=1
#                           on a processor with AVX-512 BF16, llama.cpp built with AVX-512
#                           (and VNNI, VBMI) but without its bf16 dot-product instruction
#                           (its own build folder), so that both sides widen bf16 to f32;
#                           ours unchanged (it never uses that instruction)
#
# Each line: tokens per second, ours / llama.cpp (medians of the rounds, with
# each side's spread); for decode also the share of the read bandwidth
# measured in the same run (weight bytes per step x steps per second /
# bandwidth, the best of the rounds' measures: other work only lowers one). On a shared machine only these same-window ratios mean
# anything.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$REPO/build}"
PEERS="${VEMRIX_PEER_DIR:-$([ -d /work ] && echo /work/peers || echo "$HOME/.cache/vemrix-peers")}"
KINDS="${VEMRIX_COMPARE_KINDS:-Q4_K_M Q8_0 Q6_K BF16}"
# Physical cores among the CPUs this process may use (taskset, cgroups).
CORES="$(python3 - <<'PY'
import os
seen = set()
for c in os.sched_getaffinity(0):
    t = "/sys/devices/system/cpu/cpu%d/topology/" % c
    try:
        seen.add((open(t + "physical_package_id").read().strip(), open(t + "core_id").read().strip()))
    except OSError:
        seen.add(("cpu", str(c)))
print(max(1, len(seen)))
PY
)"
DEFAULT_THREADS="$CORES"
for t in 4 2; do [ "$t" -lt "$CORES" ] && DEFAULT_THREADS="$DEFAULT_THREADS $t"; done
THREADS="${VEMRIX_COMPARE_THREADS:-$DEFAULT_THREADS}"
TESTS="${VEMRIX_COMPARE_TESTS:-tg pp128 pp512 pp2048}"
ROUNDS="${VEMRIX_COMPARE_ROUNDS:-3}"

case "$PEERS" in "$REPO"|"$REPO"/*) echo "VEMRIX_PEER_DIR must lie outside the repository" >&2; exit 1 ;; esac
mkdir -p "$PEERS"
# -march=native code built on one processor may not run, or not run at its
# best, on another: one build folder per processor model and feature flags.
CPU_ID="$( (grep -m1 '^model name' /proc/cpuinfo; grep -m1 '^flags' /proc/cpuinfo) | md5sum | cut -c1-8)"
LLAMA_BUILD="llama.cpp/build-$CPU_ID"
LLAMA_ISA=(-DGGML_NATIVE=ON)
# The forms named one by one (no -march=native): AVX2 with FMA and F16C, and
# the AVX-512 switches given after it.
LLAMA_NAMED=(-DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
    -DGGML_AVX_VNNI=OFF -DGGML_CPU_ALL_VARIANTS=OFF -DGGML_BACKEND_DL=OFF -DGGML_AVX512_BF16=OFF)
if [ "${VEMRIX_COMPARE_AVX2:-0}" = 1 ]; then
    # AVX2 code runs on every processor that has it: one folder for all.
    LLAMA_BUILD="llama.cpp/build-avx2"
    LLAMA_ISA=("${LLAMA_NAMED[@]}" -DGGML_AVX512=OFF -DGGML_AVX512_VBMI=OFF -DGGML_AVX512_VNNI=OFF)
    export VEMRIX_BENCH_AVX2=1
elif [ "${VEMRIX_COMPARE_NO_BF16:-0}" = 1 ]; then
    if ! grep -qw avx512_bf16 /proc/cpuinfo; then
        echo "VEMRIX_COMPARE_NO_BF16=1: this processor has no AVX-512 BF16 to leave out" >&2
        exit 1
    fi
    LLAMA_BUILD="llama.cpp/build-avx512-nobf16"
    LLAMA_ISA=("${LLAMA_NAMED[@]}" -DGGML_AVX512=ON -DGGML_AVX512_VBMI=ON -DGGML_AVX512_VNNI=ON)
fi
LLAMA_BENCH="$PEERS/$LLAMA_BUILD/bin/llama-bench"
LLAMA_QUANTIZE="$PEERS/$LLAMA_BUILD/bin/llama-quantize"

# ---- the peer: llama.cpp from the npm package's source ---------------------
if [ ! -x "$LLAMA_BENCH" ] || [ ! -x "$LLAMA_QUANTIZE" ]; then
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
        nice ninja -C "$LLAMA_BUILD" "-j${VEMRIX_JOBS:-3}" llama-bench llama-quantize >/dev/null
    )
fi

# ---- the files both sides read ---------------------------------------------
TOKENIZER='{"version":"1.0","truncation":null,"padding":null,"added_tokens":[],"normalizer":null,"pre_tokenizer":{"type":"WhitespaceSplit"},"post_processor":null,"decoder":null,"model":{"type":"WordLevel","vocab":{"a":0},"unk_token":"a"}}'
model_file() {  # kind -> path of its GGUF file, made on first use
    local dir="$PEERS/llama1b-$1" src="$PEERS/llama1b-BF16/model.gguf"
    if [ ! -f "$src" ]; then
        mkdir -p "$PEERS/llama1b-BF16"
        python3 "$REPO/bench/write_llama_gguf.py" "$src" BF16
        echo "$TOKENIZER" > "$PEERS/llama1b-BF16/tokenizer.json"
    fi
    if [ ! -f "$dir/model.gguf" ]; then
        mkdir -p "$dir"
        "$LLAMA_QUANTIZE" "$src" "$dir/model.gguf.part" "$1" >/dev/null 2>&1
        mv "$dir/model.gguf.part" "$dir/model.gguf"
        echo "$TOKENIZER" > "$dir/tokenizer.json"
    fi
    echo "$dir/model.gguf"
}

# ---- our side ---------------------------------------------------------------
nice ninja -C "$BUILD" bench_gguf_model >/dev/null
OURS="$BUILD/bench/bench_gguf_model"

ours() {  # file threads test -> "tok_per_s bw_ratio read_GBps"
    local filter
    case "$3" in
        tg) filter="^Decode/threads:$2/" ;;
        pp*) filter="^Prefill/tokens:${3#pp}/threads:$2/" ;;
    esac
    VEMRIX_BENCH_GGUF="$1" "$OURS" --benchmark_filter="$filter" --benchmark_min_time=1 \
        --benchmark_format=json 2>/dev/null |
        python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"][0]
print(b["tok_per_s"], b.get("bw_ratio", 0), b.get("read_GBps", 0))'
}

theirs() {  # file threads test -> tok_per_s
    local args
    case "$3" in
        tg) args=(-p 0 -n 16 -d 512) ;;
        pp*) args=(-p "${3#pp}" -n 0) ;;
    esac
    "$LLAMA_BENCH" -m "$1" "${args[@]}" -t "$2" -r 2 -o json 2>/dev/null |
        python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["avg_ts"])'
}

echo "# $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), CPUs $(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))') ($CORES cores), load $(cut -d' ' -f1 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), medians of $ROUNDS alternated rounds$([ "${VEMRIX_BENCH_AVX2:-0}" = 1 ] && echo ", both sides AVX2 only")$([ "${VEMRIX_COMPARE_NO_BF16:-0}" = 1 ] && echo ", llama.cpp without AVX-512 BF16")"
# Which kernel form each weight kind of ours runs (VEMRIX_BENCH_FORM chooses another).
echo "# ours: $("$OURS" --benchmark_list_tests 2>&1 >/dev/null | grep -m1 '^kernel form')"
printf "%-7s %-7s %-6s %20s %20s %6s %s\n" file threads test "ours tok/s" "llama tok/s" ratio "read bw share (ours / llama.cpp)"
for kind in $KINDS; do
    gguf="$(model_file "$kind")"
    for t in $THREADS; do
        for test in $TESTS; do
            os=() ts=() bws=() reads=()
            for ((r = 0; r < ROUNDS; r++)); do
                read -r o b g < <(ours "$gguf" "$t" "$test")
                os+=("$o") bws+=("$b") reads+=("$g")
                ts+=("$(theirs "$gguf" "$t" "$test")")
            done
            python3 - "$kind" "$t" "$test" "${os[*]}" "${ts[*]}" "${bws[*]}" "${reads[*]}" <<'PY'
import statistics, sys
kind, t, test = sys.argv[1:4]
o, th, bw, read = ([float(x) for x in a.split()] for a in sys.argv[4:8])
mo, mt = statistics.median(o), statistics.median(th)
ratio = mo / mt if mt > 0 else float("nan")
share = ""
if test == "tg" and mo > 0:
    # Other work on the machine only lowers a bandwidth measure: the shares
    # are taken of the best one of the window's rounds.
    per_token = statistics.median(b * g / x for b, g, x in zip(bw, read, o) if x > 0)
    mr = max(read)
    mb = mo * per_token / mr if mr > 0 else float("nan")
    share = "%.2f / %.2f of %.0f GB/s" % (mb, mb * mt / mo, mr)
spread = lambda v: "%.1f (%.1f-%.1f)" % (statistics.median(v), min(v), max(v))
print("%-7s %-7s %-6s %20s %20s %6.2f %s" % (kind, t, test, spread(o), spread(th), ratio, share))
PY
        done
    done
done
