#!/usr/bin/env python3
"""Sentences per second of a plain BERT forward in PyTorch for the MiniLM-L6
shape (hidden 384, 6 layers, 12 heads, intermediate 1536, random weights), to
compare with bench_encoder's BM_EncoderNoalloc on the same machine.

Needs Debian's python3-torch; not part of CI. Usage:
    python3 bench/encoder_torch_compare.py [--threads N] [--seconds S]
"""
import argparse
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=5.0)
    a = ap.parse_args()
    if a.threads:
        torch.set_num_threads(a.threads)
    torch.manual_seed(0)
    layers = [make_layer() for _ in range(LAYERS)]
    for batch, seq in ((32, 128), (1, 16)):
        print(f"torch {torch.__version__} threads={torch.get_num_threads()} "
              f"batch={batch} seq={seq}: {run(layers, batch, seq, a.seconds):.1f} sentences/s")


if __name__ == "__main__":
    main()
