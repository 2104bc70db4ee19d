#!/usr/bin/env python3
"""Holds the layers of a source tree: every `#include "..."` must point down.

A layer list names the folders of one tree (the folders directly below its
root) from the bottom to the top, one a line:

    # the lowest folder first
    platform    # what the operating system gives us
    vault       # the notes on disk
    .           # the files directly in the tree's root (main.cpp)

A file may include headers of its own folder and of the folders listed
before it. An include that goes to a folder listed after it runs back up;
that, a folder the list does not name, a listed folder that is gone, and a
cycle between folders are each reported with the file and line of every
include involved.

A list may name includes that still run back up and are yet to be cut:

    pending deployment/deployment.cpp mcp/bridge.h

Those pass (and take no part in the cycle check); one that no longer runs
back up is reported, so that the pending list only shrinks. Exit status: 0 when the tree holds, 1 when it does not,
2 when the arguments or the list cannot be read.

An include is found the way the compiler finds it: beside the including
file first, then in the tree's root, then in each --search folder. One
that resolves outside the tree (another tree, a library) or nowhere (a
generated file) is not the tree's business and is left alone.

    check_layers.py --tree desktop desktop/layers.txt \
                    --tree engine/src engine/src/layers.txt \
                    --search engine/include
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ROOT = "."


class ListError(Exception):
    pass


def read_layers(path):
    """The folders of a layer list, bottom first, and its pending includes
    as (including file, included file) pairs relative to the tree."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise ListError(f"{path}: cannot read the layer list: {e.strerror}")
    order, pending = [], set()
    for number, line in enumerate(lines, 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "pending":
            if len(words) != 3:
                raise ListError(f"{path}:{number}: a pending line names the including file and the included one")
            pending.add((os.path.normpath(words[1]), os.path.normpath(words[2])))
            continue
        if len(words) > 1:
            raise ListError(f"{path}:{number}: one folder a line, found {' '.join(words)}")
        name = words[0].rstrip("/")
        if name in order:
            raise ListError(f"{path}:{number}: {name} is listed twice")
        order.append(name)
    if not order:
        raise ListError(f"{path}: the layer list names no folder")
    return order, pending


def source_files(tree):
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def module_of(tree, path):
    """The folder directly below the tree's root that holds path, or ROOT."""
    parts = os.path.relpath(path, tree).split(os.sep)
    return ROOT if len(parts) == 1 else parts[0]


def resolve(tree, including, name, search):
    for base in [os.path.dirname(including), tree] + search:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def inside(tree, path):
    rel = os.path.relpath(path, tree)
    return rel != ".." and not rel.startswith(".." + os.sep)


def arrows(tree, search):
    """Every include from one folder of the tree into another:
    (from, to, 'file:line', included file), all paths relative to the tree."""
    found = []
    for path in source_files(tree):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(tree, path, m.group(1), search)
                if target is None or not inside(tree, target):
                    continue
                a, b = module_of(tree, path), module_of(tree, target)
                if a != b:
                    where = f"{os.path.relpath(path, tree)}:{number}"
                    found.append((a, b, where, os.path.relpath(target, tree)))
    return found


def folders(tree):
    """The folders directly below the root that hold sources, and ROOT when
    the root itself holds some."""
    seen = set()
    for path in source_files(tree):
        seen.add(module_of(tree, path))
    return seen


def cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan), each
    sorted, in a stable order."""
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(v):
        # Iterative, so a long chain of folders cannot exhaust the stack.
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            step = next(it, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(graph[step]))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(groups)


def check(tree, layers_path, search):
    """The problems of one tree, one line each."""
    order, pending = read_layers(layers_path)
    rank = {name: i for i, name in enumerate(order)}
    problems = []
    present = folders(tree)
    for name in sorted(present - set(rank)):
        shown = "the files in the root" if name == ROOT else f"{name}/"
        problems.append(f"{tree}: {shown} not in {layers_path}")
    for name in order:
        if name not in present:
            problems.append(f"{layers_path}: {name} is listed but {tree} has no sources there")

    found = arrows(tree, search)
    still_up = set()
    for a, b, where, target in found:
        if a in rank and b in rank and rank[b] > rank[a]:
            key = (where.rsplit(":", 1)[0], target)
            if key in pending:
                still_up.add(key)
            else:
                problems.append(f"{tree}/{where}: includes {target}: {b} sits above {a} in {layers_path}")
    for including, included in sorted(pending - still_up):
        problems.append(f"{layers_path}: pending {including} {included} no longer runs back up: take it off the list")

    by_edge = {}
    for a, b, where, target in found:
        if (where.rsplit(":", 1)[0], target) in still_up:
            continue
        by_edge.setdefault((a, b), []).append(where)
    for group in cycles(by_edge):
        members = set(group)
        problems.append(f"{tree}: folders in a cycle: {' '.join(group)}")
        for (a, b), wheres in sorted(by_edge.items()):
            if a in members and b in members:
                problems.append(f"    {a} -> {b}: {tree}/{wheres[0]}" +
                                (f" (and {len(wheres) - 1} more)" if len(wheres) > 1 else ""))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description="Checks that the includes of a tree point down its layer list.")
    parser.add_argument("--tree", nargs=2, action="append", metavar=("ROOT", "LAYERS"), required=True,
                        help="a tree and its layer list; may be given more than once")
    parser.add_argument("--search", action="append", default=[], metavar="DIR",
                        help="a further include folder, searched after the tree's root")
    args = parser.parse_args(argv)
    bad = False
    for tree, layers in args.tree:
        if not os.path.isdir(tree):
            print(f"{tree}: no such folder", file=sys.stderr)
            return 2
        try:
            problems = check(os.path.normpath(tree), layers, [os.path.normpath(s) for s in args.search])
        except ListError as e:
            print(e, file=sys.stderr)
            return 2
        for p in problems:
            print(p)
        if problems:
            bad = True
        else:
            print(f"{tree}: every include points down {layers}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
