#!/usr/bin/env python3
"""The folders of src/ and the include arrows between them.

    scripts/include_graph.py [--depth N] [--arrows]

Reads every "#include" of src/ (paths from src/, as the build's include
folder resolves them), groups files by folder (the whole folder path, or its
first N parts with --depth), and prints the number of folders, the arrows
between them, and every cycle of folders with the includes that close it.
Includes run downward only when there is no cycle: the exit status is 1 when
there is one. --arrows lists every arrow with its count.
"""
import argparse
import collections
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_files():
    files = {}
    for folder, _, names in os.walk(ROOT):
        for name in names:
            if name.endswith(('.h', '.cpp')):
                path = os.path.join(folder, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    files[os.path.relpath(path, ROOT)] = INCLUDE.findall(f.read())
    return files


def strongly_connected(nodes, adjacent):
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):  # iterative Tarjan
        work = [(v, iter(sorted(adjacent[v])))]
        index[v] = low[v] = counter[0]; counter[0] += 1
        stack.append(v); on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]; counter[0] += 1
                    stack.append(w); on_stack.add(w)
                    work.append((w, iter(sorted(adjacent[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop(); on_stack.discard(w); group.append(w)
                    if w == node:
                        break
                out.append(sorted(group))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--depth', type=int, default=0, help='group by the first N folder names (0: whole path)')
    parser.add_argument('--arrows', action='store_true', help='list every arrow')
    args = parser.parse_args()

    files = read_files()

    def folder(path):
        parts = os.path.dirname(path).split('/')
        return '/'.join(parts[:args.depth] if args.depth else parts)

    arrows = collections.Counter()
    examples = collections.defaultdict(list)
    for path, includes in files.items():
        for inc in includes:
            if inc in files and folder(path) != folder(inc):
                arrows[(folder(path), folder(inc))] += 1
                examples[(folder(path), folder(inc))].append(f'{path} -> {inc}')
    nodes = {folder(p) for p in files}
    adjacent = collections.defaultdict(set)
    for a, b in arrows:
        adjacent[a].add(b)
    cycles = [g for g in strongly_connected(nodes, adjacent) if len(g) > 1]
    in_cycle = sum(1 for (a, b) in arrows if any(a in g and b in g for g in cycles))
    print(f'{len(nodes)} folders, {len(arrows)} arrows between them, '
          f'{len(cycles)} cycles, {in_cycle} arrows inside cycles')
    if args.arrows:
        for (a, b), n in sorted(arrows.items()):
            print(f'  {a} -> {b}  {n}')
    for group in cycles:
        print('cycle: ' + ', '.join(group))
        for (a, b), n in sorted(arrows.items()):
            if a in group and b in group:
                print(f'  {a} -> {b} ({n}): ' + '; '.join(examples[(a, b)][:3]))
    return 1 if cycles else 0


if __name__ == '__main__':
    sys.exit(main())
