#!/usr/bin/env python3
"""A plain PyTorch flat scan (`x @ q`, then topk of 10) over rows of dimension
384 at 100,000 and 1,000,000 rows with 1, 2 and all threads: median
milliseconds and the rows' bytes per second. It reads no row norms (the rows
would have to be stored normalised); bench_cosine_scan's BM_CosineTopK
computes every row's norm in the same pass.

With --bench PATH (build/bench/bench_cosine_scan) that program runs in the
same invocation after the PyTorch timings and the time ratios are printed
(above 1: ours is faster).

Each thread count runs in its own process with OPENBLAS_NUM_THREADS and
OMP_NUM_THREADS set: Debian's torch multiplies through OpenBLAS, whose
threads torch.set_num_threads does not limit.

Needs Debian's python3-torch; not part of CI. Usage:
    /usr/bin/python3 bench/cosine_scan_torch_compare.py [--bench build/bench/bench_cosine_scan]
"""
import argparse
import json
import os
import subprocess
import sys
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


def worker(n, t):
    torch.set_num_threads(t)
    torch.manual_seed(0)
    with torch.inference_mode():
        x = torch.rand(n, DIM) * 2 - 1
        q = torch.rand(DIM) * 2 - 1
        print(median_ms(lambda: torch.topk(x @ q, K), 40 if n < 1_000_000 else 10))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of bench_cosine_scan to run afterwards")
    ap.add_argument("--threads", default=f"1,2,{os.cpu_count()}")
    ap.add_argument("--worker", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    threads = [int(t) for t in args.threads.split(",")]
    results = {}
    for n in (100_000, 1_000_000):
        for t in threads:
            env = dict(os.environ, OPENBLAS_NUM_THREADS=str(t), OMP_NUM_THREADS=str(t))
            out = subprocess.run([sys.executable, __file__, "--worker", str(n), str(t)], env=env,
                                 check=True, capture_output=True, text=True).stdout
            ms = float(out.split()[-1])
            results[(n, t)] = ms
            gbps = n * DIM * 4 / (ms * 1e-3) / 1e9
            print(f"torch x@q + topk  rows {n:>8}  threads {t}: {ms:8.2f} ms  {gbps:6.1f} GB/s")
    if not args.bench:
        return
    out = subprocess.run([args.bench, "--benchmark_filter=BM_CosineTopK", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    for b in json.loads(out)["benchmarks"]:
        n, t = int(b["name"].split("/")[1]), int(b["threads"])
        if (n, t) in results:
            print(f"ours rows {n:>8} threads {t}: {b['median_ms']:8.2f} ms  "
                  f"torch/ours {results[(n, t)] / b['median_ms']:.2f}  bw_ratio {b['bw_ratio']:.2f}")


if __name__ == "__main__":
    main()
