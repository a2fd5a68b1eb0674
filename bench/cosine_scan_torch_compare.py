#!/usr/bin/env python3
"""A plain PyTorch flat scan (`x @ q`, then topk of 10) over rows of dimension
384 at 100,000 and 1,000,000 rows with 1, 2 and all threads: median
milliseconds and the rows' bytes per second. It reads no row norms (the rows
would have to be stored normalised); bench_cosine_scan's BM_CosineTopK
computes every row's norm in the same pass.

With --bench PATH (build/bench/bench_cosine_scan) that program runs in the
same invocation after the PyTorch timings and the time ratios are printed
(above 1: ours is faster).

Needs Debian's python3-torch; not part of CI. Usage:
    /usr/bin/python3 bench/cosine_scan_torch_compare.py [--bench build/bench/bench_cosine_scan]
"""
import argparse
import json
import os
import subprocess
import time

import torch

DIM, K = 384, 10


def median_ms(fn, reps):
    fn()
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append((time.perf_counter() - t0) * 1e3)
    t.sort()
    return t[len(t) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of bench_cosine_scan to run afterwards")
    ap.add_argument("--threads", default=f"1,2,{os.cpu_count()}")
    args = ap.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    torch.manual_seed(0)
    results = {}
    with torch.inference_mode():
        for n in (100_000, 1_000_000):
            x = torch.rand(n, DIM) * 2 - 1
            q = torch.rand(DIM) * 2 - 1
            for t in threads:
                torch.set_num_threads(t)
                ms = median_ms(lambda: torch.topk(x @ q, K), 40 if n < 1_000_000 else 10)
                results[(n, t)] = ms
                gbps = n * DIM * 4 / (ms * 1e-3) / 1e9
                print(f"torch x@q + topk  rows {n:>8}  threads {t}: {ms:8.2f} ms  {gbps:6.1f} GB/s")
            del x
    if not args.bench:
        return
    out = subprocess.run([args.bench, "--benchmark_filter=BM_CosineTopK", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        _, n, t = b["name"].split("/")[:3]
        n, t = int(n), int(b["threads"])
        if (n, t) in results:
            print(f"ours rows {n:>8} threads {t}: {b['median_ms']:8.2f} ms  "
                  f"torch/ours {results[(n, t)] / b['median_ms']:.2f}  bw_ratio {b['bw_ratio']:.2f}")


if __name__ == "__main__":
    main()
