#!/usr/bin/env python3
"""The bf16 prompt products' share of the FMA peak as one table (outside CI).

    taskset -c 4-7 python3 bench/bf16_peak_table.py build/bench/bench_matmul [--rounds 3]

Runs `bench_matmul`'s Bf16Peak and Bf16SharedPeak benchmarks (every shape,
128, 512 and 2048 rows, 1, 2 and 4 threads) `--rounds` times, then prints
each cell's median `peak_share` over the rounds, a star on every cell below
`--bar` (0.85), and per thread count the median cell and how many cells
reach the bar. The benchmark pins its threads to the first CPUs of the
process's set: run the script under `taskset` on the cores to measure.
`--filter` narrows the benchmarks (a regular expression, as
`--benchmark_filter` takes it).
"""
import argparse
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile


def run_once(bench, filt):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        proc = subprocess.run([bench, "--benchmark_filter=" + filt, "--benchmark_out=" + out.name,
                               "--benchmark_out_format=json"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            sys.exit("%s failed:\n%s" % (bench, proc.stderr))
        with open(out.name) as f:
            text = f.read()
    # With no benchmark matching the filter the benchmark writes no report.
    if not text.strip():
        sys.exit("no benchmark matches --filter %r (names look like "
                 "Bf16Peak/896x896/rows:128/threads:1/manual_time)" % filt)
    report = json.loads(text)
    form = next((l for l in proc.stderr.splitlines() if l.startswith("kernel form")), "")
    return report["benchmarks"], form


NAME = re.compile(r"^(Bf16(?:Shared)?Peak)/([^/]+)/rows:(\d+)/threads:(\d+)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bench", help="path to bench_matmul")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--bar", type=float, default=0.85)
    ap.add_argument("--filter", default=r"^Bf16(Shared)?Peak/")
    args = ap.parse_args()
    if args.rounds < 1:
        sys.exit("--rounds must be at least 1")

    shares = collections.defaultdict(list)
    form = ""
    for r in range(args.rounds):
        benchmarks, form = run_once(args.bench, args.filter)
        for b in benchmarks:
            m = NAME.match(b.get("name", ""))
            if m and b.get("run_type", "iteration") == "iteration" and "peak_share" in b:
                kind, shape, rows, threads = m.group(1), m.group(2), int(m.group(3)), int(m.group(4))
                shares[(kind, shape, rows, threads)].append(float(b["peak_share"]))
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)
    if not shares:
        sys.exit("no Bf16Peak or Bf16SharedPeak results (is the filter right?)")

    cpus = sorted(os.sched_getaffinity(0))
    print(form)
    print("CPUs %s, %d round(s), medians of peak_share; * below %.2f" % (",".join(map(str, cpus)), args.rounds, args.bar))
    threads = sorted({k[3] for k in shares})
    rows_of = dict.fromkeys(k[:3] for k in shares)  # benchmark order, each once
    print()
    print("| benchmark | rows | " + " | ".join("%d thr" % t for t in threads) + " |")
    print("|---|---|" + "---|" * len(threads))
    medians = {key: statistics.median(v) for key, v in shares.items()}
    for kind, shape, rows in rows_of:
        cells = []
        for t in threads:
            v = medians.get((kind, shape, rows, t))
            cells.append("" if v is None else "%.3f%s" % (v, "*" if v < args.bar else ""))
        print("| %s/%s | %d | %s |" % (kind, shape, rows, " | ".join(cells)))
    print()
    for t in threads:
        vals = [v for key, v in medians.items() if key[3] == t]
        print("%d thread(s): median %.3f, %d of %d cells at %.2f or more" %
              (t, statistics.median(vals), sum(v >= args.bar for v in vals), len(vals), args.bar))


if __name__ == "__main__":
    main()
