#!/usr/bin/env python3
"""Prints the include graph between the engine's folders and between the top
folders, and fails when an edge runs upwards.

    scripts/check-layers.py [--quiet]

Each layer may include its own folder and any folder earlier in its list;
folders on one line of a list are peers and include none of each other.
An include is resolved to a file of the tree by its path (from the including
file's folder, then from any folder of the tree), so bare names and folder
paths both count. Qt's headers (<QWidget>, <QtCore/...>) count as the layer
"Qt", so that the shell's core, and everything below it, stays free of Qt.
"""

import os
import re
import sys
from collections import defaultdict

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

QT = "Qt"  # stands for every Qt header

# Lowest first. A folder not listed is not checked.
TOP_LAYERS = [
    ["platform"],
    ["engine", "audio", "endpointer"],
    ["app/lesson"],
    ["app/shell/core", "app/shell/renderer"],
    [QT],
    ["app/shell/qt"],
    ["tools"],
    ["tests"],
    ["bench", "fuzz"],
]
ENGINE_LAYERS = [
    ["engine/core"],
    ["engine/lexicon"],
    ["engine/feat", "engine/pitch"],
    ["engine/nnet"],
    ["engine/objects"],
    ["engine/stored"],
    ["engine/decoder"],
    ["engine/analysis"],
    ["engine/grading"],
    ["engine/startup"],
]
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
QT_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]Q[A-Za-z0-9]*[/>"]', re.MULTILINE)


def tracked_sources():
    for folder, dirs, files in os.walk(TOP):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in files:
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(folder, name), TOP)


def resolver(files):
    by_suffix = defaultdict(set)
    for path in files:
        parts = path.split("/")
        for i in range(len(parts)):
            by_suffix["/".join(parts[i:])].add(path)

    def resolve(includer, name):
        local = os.path.normpath(os.path.join(os.path.dirname(includer), name))
        if local in files:
            return local
        found = by_suffix.get(name, set())
        if len(found) == 1:
            return next(iter(found))
        # Several files of that name: the one nearest the includer.
        same_top = [f for f in found if f.split("/")[0] == includer.split("/")[0]]
        return same_top[0] if len(same_top) == 1 else None

    return resolve


def layer_of(path, layers):
    for rank, peers in enumerate(layers):
        for folder in peers:
            if path == folder or path.startswith(folder + "/"):
                return rank, folder
    return None


def graph(files, resolve, layers):
    edges = defaultdict(int)
    for path in files:
        source = layer_of(path, layers)
        if source is None:
            continue
        with open(os.path.join(TOP, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        targets = [resolve(path, name) for name in INCLUDE.findall(text)]
        targets += [QT] * len(QT_INCLUDE.findall(text))
        for target in targets:
            dest = layer_of(target, layers) if target else None
            if dest and dest[1] != source[1]:
                edges[(source, dest)] += 1
    return edges


def report(title, edges, quiet):
    upward = []
    if not quiet:
        print(title)
    for (source, dest), count in sorted(edges.items()):
        wrong = dest[0] >= source[0]
        if wrong:
            upward.append((source[1], dest[1]))
        if not quiet or wrong:
            mark = "  UPWARD" if wrong else ""
            print(f"  {source[1]} -> {dest[1]} ({count}){mark}")
    return upward


def main():
    quiet = "--quiet" in sys.argv
    files = set(tracked_sources())
    resolve = resolver(files)
    upward = report("Top folders:", graph(files, resolve, TOP_LAYERS), quiet)
    upward += report("Engine folders:", graph(files, resolve, ENGINE_LAYERS), quiet)
    if upward:
        print(f"check-layers: {len(upward)} include edge(s) run upwards or sideways", file=sys.stderr)
        return 1
    print("check-layers: no include edge runs upwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
