#!/usr/bin/env python3
"""Sentences per second of a plain BERT forward in PyTorch for the MiniLM-L6
shape (hidden 384, 6 layers, 12 heads, intermediate 1536, random weights), to
compare with bench_encoder's BM_EncoderNoalloc on the same machine.

With --full the forward is the whole BertModel road of a sentence encoder from
token ids (word, position and token-type embeddings with their LayerNorm, the
layers, mean pooling and L2 normalisation; vocabulary 30522), the baseline of
bench_sentence_encoder's BM_SentenceEncodeBatch (which also tokenizes). With
--bench PATH that program runs in the same invocation, at the same thread
counts, and the ratios are printed.

Needs Debian's python3-torch; not part of CI. Usage:
    /usr/bin/python3 bench/encoder_torch_compare.py [--threads N] [--seconds S]
    /usr/bin/python3 bench/encoder_torch_compare.py --full --bench build/bench/bench_sentence_encoder
"""
import argparse
import json
import re
import subprocess
import time

import torch
import torch.nn.functional as F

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


def ours(bench, threads, seconds):
    """sentences/s of BM_SentenceEncodeBatch per (batch, seq) at this thread count (0 = all)."""
    out = subprocess.run([bench, "--benchmark_filter=BM_SentenceEncodeBatch/.*/.*/%d/" % threads,
                          "--benchmark_min_time=%g" % seconds, "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        m = re.match(r"BM_SentenceEncodeBatch/(\d+)/(\d+)/", b["name"])
        rates[(int(m.group(1)), int(m.group(2)))] = b["sentences_per_s"]
    return rates


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--full", action="store_true", help="whole BertModel road with mean pooling")
    ap.add_argument("--bench", help="bench_sentence_encoder to run in the same invocation")
    a = ap.parse_args()
    torch.manual_seed(0)
    layers = [make_layer() for _ in range(LAYERS)]
    emb = make_embeddings() if a.full or a.bench else None
    thread_counts = [a.threads] if a.threads or not a.bench else [0, 2]
    for threads in thread_counts:
        torch.set_num_threads(threads if threads else torch.get_num_threads())
        mine = ours(a.bench, threads, min(a.seconds, 2.0)) if a.bench else {}
        for batch, seq in ((32, 128), (1, 16)):
            if emb is not None:
                rate = run_full(emb, layers, batch, seq, a.seconds)
            else:
                rate = run(layers, batch, seq, a.seconds)
            line = (f"torch {torch.__version__} threads={torch.get_num_threads()} "
                    f"batch={batch} seq={seq}: {rate:.1f} sentences/s")
            if (batch, seq) in mine:
                line += f"; ours {mine[(batch, seq)]:.1f} sentences/s, ratio {mine[(batch, seq)] / rate:.2f}"
            print(line)


if __name__ == "__main__":
    main()
