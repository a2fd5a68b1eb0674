#!/usr/bin/env python3
"""A plain PyTorch flat scan (`x @ q`, then topk of 10) over rows of dimension
384 at 100,000 and 1,000,000 rows with 1, 2 and all threads: median
milliseconds and the rows' bytes per second. It reads no row norms (the rows
would have to be stored normalised); bench_cosine_scan's BM_CosineTopK
computes every row's norm in the same pass.

With --bench PATH (build/bench/bench_cosine_scan) that program's
BM_CosineTopK runs in the same invocation, alternated with the PyTorch
timings --rounds times, and the ratios of the medians are printed (PyTorch's
time over ours: above 1, ours is faster). The comparison is against this
PyTorch scan, not against bench_cosine_scan's own BM_PlainFlatScan, a plain
loop that runs well below it.

Each thread count runs in its own process with OPENBLAS_NUM_THREADS and
OMP_NUM_THREADS set: Debian's torch multiplies through OpenBLAS, whose
threads torch.set_num_threads does not limit. With --cpus both sides are
pinned to the same CPUs (`taskset -c`), the first T of them for T threads.
torch_peer.py says what is removed from both sides' environment, what the
peer's set-up line reports and what --openblas DIR does.

Needs Debian's python3-torch; not part of CI. Usage:
    /usr/bin/python3 bench/cosine_scan_torch_compare.py [--bench build/bench/bench_cosine_scan] \
        [--threads 1,2] [--cpus 10,11] [--rounds 3] [--openblas DIR]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import torch

import torch_peer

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
        ms = median_ms(lambda: torch.topk(x @ q, K), 40 if n < 1_000_000 else 10)
        print(json.dumps({"ms": ms, "setup": torch_peer.describe()}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", help="path of bench_cosine_scan to run afterwards")
    ap.add_argument("--threads", default=f"1,2,{os.cpu_count()}")
    ap.add_argument("--cpus", default=None, help="CPUs both sides are pinned to")
    ap.add_argument("--rounds", type=int, default=1, help="with --bench: alternations")
    ap.add_argument("--openblas", default=None, help="folder of the OpenBLAS build the peer runs on")
    ap.add_argument("--worker", nargs=2, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    threads = [int(t) for t in args.threads.split(",")]
    cpus = args.cpus.split(",") if args.cpus else None

    def pin(t):
        return ["taskset", "-c", ",".join(cpus[:t])] if cpus else []

    def torch_ms(n, t):
        env = torch_peer.peer_env(args.openblas, OPENBLAS_NUM_THREADS=t, OMP_NUM_THREADS=t)
        out = subprocess.run(pin(t) + [sys.executable, __file__, "--worker", str(n), str(t)],
                             env=env, check=True, capture_output=True, text=True).stdout
        got = json.loads(out)
        return got["ms"], got["setup"]

    def ours_ms(t):
        # A thread argument of 0 is every physical core of the pinned set.
        out = subprocess.run(pin(t) + [args.bench, "--benchmark_filter=BM_CosineTopK/.*/(%d|0)/" % t,
                                       "--benchmark_format=json"],
                             check=True, capture_output=True, text=True,
                             env=torch_peer.clean_env()).stdout
        got = {}
        for b in json.loads(out)["benchmarks"]:
            if int(b["threads"]) == t:
                got[int(b["name"].split("/")[1])] = b["median_ms"]
        return got

    rounds = args.rounds if args.bench else 1
    theirs, mine = {}, {}
    for r in range(rounds):
        for t in threads:
            for n in (100_000, 1_000_000):
                ms, setup = torch_ms(n, t)
                theirs.setdefault((n, t), []).append(ms)
                if r == 0 and n == 100_000:
                    print(f"threads {t} peer: {setup}", flush=True)
            if args.bench:
                for n, ms in ours_ms(t).items():
                    mine.setdefault((n, t), []).append(ms)
    for (n, t), runs in sorted(theirs.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        ms = statistics.median(runs)
        gbps = n * DIM * 4 / (ms * 1e-3) / 1e9
        line = f"rows {n:>8}  threads {t}: torch x@q + topk {ms:8.2f} ms  {gbps:6.1f} GB/s"
        if (n, t) in mine:
            o = statistics.median(mine[(n, t)])
            line += (f"  ours {o:8.2f} ms  torch/ours {ms / o:.2f} (medians of {len(runs)}; "
                     f"torch {' '.join(f'{x:.2f}' for x in runs)}, "
                     f"ours {' '.join(f'{x:.2f}' for x in mine[(n, t)])})")
        print(line, flush=True)


if __name__ == "__main__":
    main()
