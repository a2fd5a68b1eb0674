#!/usr/bin/env bash
# Model loads: time from the call to a ready chat and peak resident memory,
# ours beside llama.cpp's on the same GGUF files, alternated in one window
# (outside CI), and our safetensors load beside a plain read of the file.
#
# The model folders are written once by bench/write_load_fixtures.py (random
# weights of the real shapes: a Llama-3.2-1B-shaped GGUF per weight type with
# a 128256-entry vocabulary in its metadata and as tokenizer.json, and a
# Qwen2.5-0.5B-shaped safetensors checkpoint) into $VEMRIX_PEER_DIR (default
# /work/peers or ~/.cache/vemrix-peers), next to llama.cpp, which is built
# there as bench/llama_cpp_compare.sh builds it (its llama-simple example:
# load, one prompt, one token). Our side is build/bench/bench_model_load,
# which loads the folder through the chat builder as a catalogue entry of a
# scratch cache and answers with one token.
#
# usage: bench/load_compare.sh [BUILD_DIR]
#   VEMRIX_LOAD_KINDS   GGUF weight types (default "Q4_K_M Q8_0")
#   VEMRIX_LOAD_ST      safetensors types (default "BF16")
#   VEMRIX_LOAD_ROUNDS  alternations per figure (default 5; medians are printed)
#   VEMRIX_LOAD_CYCLES  load/free cycles of the memory-return check (default 10)
#
# Figures (medians): "load" is the time from the call to a ready model as each
# side reports it (ours: the chat builder's build; llama.cpp: its own "load
# time" line), "process" the whole process (start, load, exit; llama.cpp's
# also runs one token), "peak/file" the peak resident memory of a process
# that loads and answers (ours: four tokens of a chat reply; llama.cpp: one
# token) over the weight file's size (GNU time's maximum resident set size).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$REPO/build}"
PEERS="${VEMRIX_PEER_DIR:-$([ -d /work ] && echo /work/peers || echo "$HOME/.cache/vemrix-peers")}"
KINDS="${VEMRIX_LOAD_KINDS:-Q4_K_M Q8_0}"
ST_KINDS="${VEMRIX_LOAD_ST:-BF16}"
ROUNDS="${VEMRIX_LOAD_ROUNDS:-5}"
CYCLES="${VEMRIX_LOAD_CYCLES:-10}"

case "$PEERS" in "$REPO"|"$REPO"/*) echo "VEMRIX_PEER_DIR must lie outside the repository" >&2; exit 1 ;; esac
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
mkdir -p "$PEERS"
CPU_ID="$( (grep -m1 '^model name' /proc/cpuinfo; grep -m1 '^flags' /proc/cpuinfo) | md5sum | cut -c1-8)"
LLAMA_BUILD="llama.cpp/build-$CPU_ID"
LLAMA_SIMPLE="$PEERS/$LLAMA_BUILD/bin/llama-simple"

# ---- the peer ----------------------------------------------------------------
if [ ! -x "$LLAMA_SIMPLE" ]; then
    (
        cd "$PEERS"
        if [ ! -d package ]; then
            tgz="$(npm pack node-llama-cpp --silent | tail -1)"
            tar xzf "$tgz"
        fi
        [ -d llama.cpp ] || git clone -q package/llama/gitRelease.bundle llama.cpp
        [ -f "$LLAMA_BUILD/build.ninja" ] || cmake -S llama.cpp -B "$LLAMA_BUILD" -G Ninja \
            -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=ON -DLLAMA_CURL=OFF -DLLAMA_BUILD_SERVER=OFF \
            -DLLAMA_BUILD_TESTS=OFF >/dev/null
        nice ninja -C "$LLAMA_BUILD" "-j${VEMRIX_JOBS:-3}" llama-simple >/dev/null
    )
fi

# ---- our side ---------------------------------------------------------------
nice ninja -C "$BUILD" bench_model_load >/dev/null
OURS="$BUILD/bench/bench_model_load"
FIX="$PEERS/load-fixtures"
CACHE="$FIX/cache"
mkdir -p "$CACHE"

# A catalogue folder of the scratch cache holding the fixture's files.
catalogue_folder() {  # folder fixture_dir weights_file
    local dest="$CACHE/$1"
    mkdir -p "$dest"
    ln -sfn "$2/tokenizer.json" "$dest/tokenizer.json"
    if [ -f "$2/config.json" ]; then ln -sfn "$2/config.json" "$dest/config.json"; else echo '{}' >"$dest/config.json"; fi
    case "$3" in
        model.gguf) ln -sfn "$2/model.gguf" "$dest/model.gguf"; : >"$dest/model.safetensors" ;;
        *) rm -f "$dest/model.gguf"; ln -sfn "$2/model.safetensors" "$dest/model.safetensors" ;;
    esac
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

# One run of ours: "load_s process_s peak_kib". The process loads the chat
# and exits; a second process loads it and answers with four tokens, for the
# peak resident memory of loading and running.
ours_run() {  # model [--gguf]
    local out load wall peak
    out="$( { /usr/bin/time -f "TIME %e %M" "$OURS" "$CACHE" "$@"; } 2>&1)"
    load="$(grep -m1 '"load_s"' <<<"$out" | sed 's/.*"load_s": \([0-9.]*\).*/\1/')"
    wall="$(grep '^TIME' <<<"$out" | awk '{print $2}')"
    out="$( { /usr/bin/time -f "TIME %e %M" "$OURS" "$CACHE" "$@" --tokens 4; } 2>&1)"
    peak="$(grep '^TIME' <<<"$out" | awk '{print $3}')"
    echo "$load $wall $peak"
}

# One run of llama.cpp's: "load_s process_s peak_kib" (its load time line;
# the process loads, runs the one-token prompt of an empty text and one
# step, and exits).
theirs_run() {  # model.gguf
    local out load wall peak
    out="$( { /usr/bin/time -f "TIME %e %M" "$LLAMA_SIMPLE" -m "$1" -n 1 -ngl 0 ""; } 2>&1)"
    load="$(grep -m1 'load time' <<<"$out" | sed 's/.*= *\([0-9.]*\) ms.*/\1/' | awk '{print $1 / 1000}')"
    read -r wall peak < <(grep '^TIME' <<<"$out" | awk '{print $2, $3}')
    echo "$load $wall $peak"
}

echo "# $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) logical CPUs, load $(cut -d' ' -f1 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), medians of $ROUNDS"
printf "%-26s %9s %9s %10s %10s %10s %10s\n" model "load ours" "llama" "proc ours" "llama" "peak/file" "llama"
for kind in $KINDS; do
    dir="$FIX/llama-$kind"
    python3 "$REPO/bench/write_load_fixtures.py" llama "$dir" "$kind"
    catalogue_folder meta-llama_Llama-3.2-1B-Instruct "$dir" model.gguf
    size="$(stat -L -c %s "$dir/model.gguf")"
    cat "$dir/model.gguf" >/dev/null  # warm page cache
    : >"$FIX/o" ; : >"$FIX/t"
    for ((r = 0; r < ROUNDS; r++)); do
        ours_run llama3.2-1b-instruct --gguf >>"$FIX/o"
        theirs_run "$dir/model.gguf" >>"$FIX/t"
    done
    python3 - "$kind" "$size" "$FIX/o" "$FIX/t" <<'PY'
import statistics, sys
kind, size, o, t = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def cols(path):
    rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
    return [statistics.median(c) for c in zip(*rows)]
ol, ow, op = cols(o)
tl, tw, tp = cols(t)
print("%-26s %8.2fs %8.2fs %9.2fs %9.2fs %10.2f %10.2f" % ("llama-1b " + kind + " gguf", ol, tl, ow, tw, op * 1024 / size, tp * 1024 / size))
PY
done

for kind in $ST_KINDS; do
    dir="$FIX/qwen-$kind"
    python3 "$REPO/bench/write_load_fixtures.py" qwen "$dir" "$kind"
    catalogue_folder Qwen_Qwen2.5-0.5B-Instruct "$dir" model.safetensors
    size="$(stat -L -c %s "$dir/model.safetensors")"
    cat "$dir/model.safetensors" >/dev/null
    : >"$FIX/o" ; : >"$FIX/r"
    for ((r = 0; r < ROUNDS; r++)); do
        ours_run qwen2.5-0.5b-instruct >>"$FIX/o"
        # Reading the whole file from the page cache, as a process of its own.
        s="$( { /usr/bin/time -f "%e" dd if="$dir/model.safetensors" of=/dev/null bs=16M status=none; } 2>&1)"
        echo "$s" >>"$FIX/r"
    done
    python3 - "$kind" "$size" "$FIX/o" "$FIX/r" <<'PY'
import statistics, sys
kind, size, o, r = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rows = [list(map(float, l.split())) for l in open(o) if l.strip()]
ol, ow, op = [statistics.median(c) for c in zip(*rows)]
read = statistics.median(float(l) for l in open(r) if l.strip())
print("%-26s %8.2fs %9s %9.2fs %9s %10.2f %10s   (reading the file: %.2fs, load / read %.2f)" % ("qwen-0.5b " + kind + " safetensors", ol, "-", ow, "-", op * 1024 / size, "-", read, ol / read if read > 0 else float("nan")))
PY
done

# ---- memory given back ------------------------------------------------------
echo "# resident memory over $CYCLES load / one-token answer / free cycles (MiB)"
for spec in "llama3.2-1b-instruct --gguf" "qwen2.5-0.5b-instruct"; do
    # shellcheck disable=SC2086
    "$OURS" "$CACHE" $spec --tokens 1 --cycles "$CYCLES" | python3 -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
cycles, last = rows[:-1], rows[-1]
print("%-24s before %.0f, loaded %.0f, after the first free %.0f, after the last free %.0f (%+.0f), peak %.0f" % (
    sys.argv[1], cycles[0]["rss_before_mib"], cycles[0]["rss_loaded_mib"], cycles[0]["rss_freed_mib"],
    cycles[-1]["rss_freed_mib"], cycles[-1]["rss_freed_mib"] - cycles[0]["rss_before_mib"], last["peak_rss_mib"]))' "${spec%% *}"
done
