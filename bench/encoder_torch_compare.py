#!/usr/bin/env python3
"""Sentences per second of a plain BERT forward in PyTorch for the MiniLM-L6
shape (hidden 384, 6 layers, 12 heads, intermediate 1536, random weights), to
compare with bench_encoder's BM_EncoderNoalloc on the same machine.

With --full the forward is the whole BertModel road of a sentence encoder from
token ids (word, position and token-type embeddings with their LayerNorm, the
layers, mean pooling and L2 normalisation; vocabulary 30522), the baseline of
bench_sentence_encoder's BM_SentenceEncodeBatch (which also tokenizes). With
--bench PATH that program runs too, at the same thread counts, and the ratios
(ours / PyTorch, in sentences per second) are printed.

With --bench each thread count T runs both sides pinned to the same T cores
(`taskset -c`, the first T of --cpus), PyTorch in a child process of its own
with T threads, ours with a pool of T threads; the two sides alternate
--rounds times and each keeps its median (the best run of each side, the
least disturbed by other work, is printed too). VEMRIX_BENCH_AVX2=1 in the
environment holds our side to its AVX2 forms (PyTorch's OpenBLAS picks its
own kernels). On a machine that other work keeps busy, PyTorch's OpenMP
threads lose much time spinning at every barrier while a sibling waits for
its core: --omp-wait-policy PASSIVE gives it its better figures there (run
both and keep the weaker ratio).

Needs Debian's python3-torch with the OpenMP OpenBLAS (--openblas DIR runs
the peer on the build in DIR; see torch_peer.py, which also says what is
removed from both sides' environment and what the peer's set-up line
reports); not part of CI. Usage:
    /usr/bin/python3 bench/encoder_torch_compare.py [--threads N] [--seconds S]
    /usr/bin/python3 bench/encoder_torch_compare.py --full --bench build/bench/bench_sentence_encoder \
        [--thread-counts 2,4] [--cpus 4,5,6,7] [--rounds 3] \
        [--openblas /usr/lib/x86_64-linux-gnu/openblas-openmp]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

import torch
import torch.nn.functional as F

import torch_peer

HIDDEN, LAYERS, HEADS, INTER = 384, 6, 12, 1536


def make_layer():
    def lin(o, i):
        return (torch.randn(o, i) * 0.05, torch.randn(o) * 0.05)
    return {
        "q": lin(HIDDEN, HIDDEN), "k": lin(HIDDEN, HIDDEN), "v": lin(HIDDEN, HIDDEN),
        "o": lin(HIDDEN, HIDDEN), "up": lin(INTER, HIDDEN), "down": lin(HIDDEN, INTER),
        "ln1": (torch.ones(HIDDEN), torch.zeros(HIDDEN)), "ln2": (torch.ones(HIDDEN), torch.zeros(HIDDEN)),
    }


def layer_forward(p, x, bias):
    b, s, _ = x.shape
    d = HIDDEN // HEADS

    def heads(t):
        return t.view(b, s, HEADS, d).transpose(1, 2)
    q = heads(F.linear(x, *p["q"]))
    k = heads(F.linear(x, *p["k"]))
    v = heads(F.linear(x, *p["v"]))
    scores = q @ k.transpose(-1, -2) / d ** 0.5 + bias
    ctx = (scores.softmax(-1) @ v).transpose(1, 2).reshape(b, s, HIDDEN)
    h = F.layer_norm(x + F.linear(ctx, *p["o"]), (HIDDEN,), *p["ln1"], eps=1e-12)
    f = F.linear(F.gelu(F.linear(h, *p["up"])), *p["down"])
    return F.layer_norm(h + f, (HIDDEN,), *p["ln2"], eps=1e-12)


def run(layers, batch, seq, seconds):
    x = torch.randn(batch, seq, HIDDEN)
    mask = torch.ones(batch, seq)
    bias = (1.0 - mask)[:, None, None, :] * -1e9
    with torch.inference_mode():
        for _ in range(2):
            y = x
            for p in layers:
                y = layer_forward(p, y, bias)
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            y = x
            for p in layers:
                y = layer_forward(p, y, bias)
            n += 1
        elapsed = time.perf_counter() - start
    return n * batch / elapsed


VOCAB, POSITIONS = 30522, 512


def make_embeddings():
    return {"word": torch.randn(VOCAB, HIDDEN) * 0.05, "pos": torch.randn(POSITIONS, HIDDEN) * 0.05,
            "type": torch.randn(2, HIDDEN) * 0.05, "ln": (torch.ones(HIDDEN), torch.zeros(HIDDEN))}


def full_forward(emb, layers, ids, mask):
    """BertModel from ids, then mean pooling and L2 normalisation."""
    s = ids.shape[1]
    x = emb["word"][ids] + emb["pos"][:s][None] + emb["type"][torch.zeros_like(ids)]
    x = F.layer_norm(x, (HIDDEN,), *emb["ln"], eps=1e-12)
    bias = (1.0 - mask)[:, None, None, :] * -1e9
    for p in layers:
        x = layer_forward(p, x, bias)
    m = mask[..., None]
    pooled = (x * m).sum(1) / m.sum(1).clamp(min=1e-9)
    return F.normalize(pooled, p=2, dim=1)


def run_full(emb, layers, batch, seq, seconds):
    ids = torch.randint(1000, VOCAB, (batch, seq))
    mask = torch.ones(batch, seq)
    with torch.inference_mode():
        for _ in range(2):
            full_forward(emb, layers, ids, mask)
        n, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            full_forward(emb, layers, ids, mask)
            n += 1
        elapsed = time.perf_counter() - start
    return n * batch / elapsed


def ours(bench, threads, seconds, cpus):
    """sentences/s of BM_SentenceEncodeBatch per (batch, seq) at this thread count (a
    build without that count runs its all-threads form, 0, on the pinned CPUs)."""
    for arg in (threads, 0):
        out = subprocess.run(["taskset", "-c", cpus, bench,
                              "--benchmark_filter=BM_SentenceEncodeBatch/.*/.*/%d/" % arg,
                              "--benchmark_min_time=%g" % seconds, "--benchmark_format=json"],
                             check=True, capture_output=True, text=True,
                             env=torch_peer.clean_env()).stdout
        runs = json.loads(out).get("benchmarks", []) if out.strip() else []
        if runs:
            break
    rates = {}
    for b in runs:
        m = re.match(r"BM_SentenceEncodeBatch/(\d+)/(\d+)/", b["name"])
        rates[(int(m.group(1)), int(m.group(2)))] = b["sentences_per_s"]
    return rates


def theirs(threads, seconds, cpus, full, wait_policy, openblas):
    """sentences/s of the PyTorch forward per (batch, seq), in a pinned child
    process, and the child's set-up line."""
    cmd = ["taskset", "-c", cpus, sys.executable, __file__, "--threads", str(threads),
           "--seconds", str(seconds), "--json"] + (["--full"] if full else [])
    env = torch_peer.peer_env(openblas, **({"OMP_WAIT_POLICY": wait_policy} if wait_policy else {}))
    out = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout)
    return {(b, s): r for b, s, r in out["rates"]}, out["setup"]


def torch_rates(full, seconds):
    torch.manual_seed(0)
    layers = [make_layer() for _ in range(LAYERS)]
    emb = make_embeddings() if full else None
    rates = []
    for batch, seq in SHAPES:
        if emb is not None:
            rates.append((batch, seq, run_full(emb, layers, batch, seq, seconds)))
        else:
            rates.append((batch, seq, run(layers, batch, seq, seconds)))
    return rates


SHAPES = ((32, 128), (1, 16))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--full", action="store_true", help="whole BertModel road with mean pooling")
    ap.add_argument("--bench", help="bench_sentence_encoder to alternate with")
    ap.add_argument("--thread-counts", default="2,4", help="with --bench: thread counts to run")
    ap.add_argument("--cpus", default=None, help="with --bench: CPUs to pin to (default: all of ours)")
    ap.add_argument("--rounds", type=int, default=3, help="with --bench: alternations per count")
    ap.add_argument("--omp-wait-policy", default=None,
                    help="with --bench: OMP_WAIT_POLICY for PyTorch (PASSIVE keeps its threads "
                         "from spinning, which on a busy machine is its faster setting)")
    ap.add_argument("--openblas", default=None,
                    help="with --bench: a folder holding the OpenBLAS build the peer runs on "
                         "(for example /usr/lib/x86_64-linux-gnu/openblas-openmp)")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.json:
        torch.set_num_threads(a.threads if a.threads else torch.get_num_threads())
        rates = torch_rates(a.full, a.seconds)
        print(json.dumps({"rates": rates, "setup": torch_peer.describe()}))
        return
    if not a.bench:
        torch.set_num_threads(a.threads if a.threads else torch.get_num_threads())
        print(torch_peer.describe())
        for batch, seq, rate in torch_rates(a.full, a.seconds):
            print(f"torch {torch.__version__} threads={torch.get_num_threads()} "
                  f"batch={batch} seq={seq}: {rate:.1f} sentences/s")
        return
    cpus = [int(c) for c in a.cpus.split(",")] if a.cpus else sorted(os.sched_getaffinity(0))
    for threads in (int(t) for t in a.thread_counts.split(",")):
        if threads > len(cpus):
            print(f"threads={threads}: only {len(cpus)} CPUs given, skipped")
            continue
        pinned = ",".join(str(c) for c in cpus[:threads])
        mine, peer = {}, {}
        for r in range(a.rounds):
            rates, setup = theirs(threads, a.seconds, pinned, a.full, a.omp_wait_policy, a.openblas)
            if r == 0:
                print(f"threads={threads} cpus={pinned} peer: {setup}", flush=True)
            for key, rate in rates.items():
                peer.setdefault(key, []).append(rate)
            for key, rate in ours(a.bench, threads, min(a.seconds, 2.0), pinned).items():
                mine.setdefault(key, []).append(rate)
        for key in SHAPES:
            if key not in peer or key not in mine:
                continue
            t, o = statistics.median(peer[key]), statistics.median(mine[key])
            best = max(mine[key]) / max(peer[key])
            print(f"threads={threads} cpus={pinned} batch={key[0]} seq={key[1]}: torch "
                  f"{torch.__version__} {t:.1f} sentences/s, ours {o:.1f}, ratio {o / t:.2f} "
                  f"(medians of {a.rounds}; best against best {best:.2f}; torch "
                  f"{' '.join(f'{x:.1f}' for x in peer[key])}, "
                  f"ours {' '.join(f'{x:.1f}' for x in mine[key])})", flush=True)


if __name__ == "__main__":
    main()
