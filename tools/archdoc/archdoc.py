#!/usr/bin/env python3
"""Holds ARCHITECTURE.md to the tree it describes.

    archdoc.py [--root DIR] [--doc FILE]

The folders of the tree are those that hold a file git knows of or would
add (tracked, or untracked and not ignored), so build output, node_modules
and other ignored folders never count. Of those, the folders directly inside
the parents in SCOPES must each have a row in one of the document's folder
tables: a Markdown table whose first header cell is "folder", with the
folder's path in backticks in the row's first cell (`desktop/vault/`).

The check fails, naming each one, on
  - a folder of the tree in scope that no row describes,
  - a row for a folder that does not exist,
  - a path in a "file" column of any table (the entry points, the travel
    tables) that does not exist; there a backticked token counts as a path when it holds a
    "/" (`web/src/main.tsx`), so names of functions may stand beside it.

Exit status: 0 when the document matches the tree, 1 with one line per
mismatch, 2 when the tree or the document cannot be read.
"""

from __future__ import annotations

import argparse
import fnmatch
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path

# Parents whose child folders the document must describe, one level deep.
# "" is the top level; a "*" stands for any one folder name.
SCOPES = (
    "",
    "desktop",
    "engine",
    "engine/src",
    "web",
    "web/src",
    "workers",
    "workers/*",
    "workers/lexstamp/src",
)

BACKTICKED = re.compile(r"`([^`]+)`")


class TreeError(Exception):
    """The tree or the document could not be read."""


@dataclass
class Doc:
    # folder path (no trailing slash) -> line numbers of its rows
    folders: dict[str, list[int]] = field(default_factory=dict)
    # (line number, path) of every path in a "file" column
    files: list[tuple[int, str]] = field(default_factory=list)


def tree_folders(root: Path) -> set[str]:
    """Every folder below `root` that holds a file git tracks or would add."""
    try:
        out = subprocess.run(
            ["git", "-C", str(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            capture_output=True,
            check=True,
            timeout=60,
        ).stdout
    except FileNotFoundError as e:
        raise TreeError("git is not installed") from e
    except subprocess.CalledProcessError as e:
        raise TreeError(f"{root} is not a git work tree: {e.stderr.decode(errors='replace').strip()}") from e
    except subprocess.TimeoutExpired as e:
        raise TreeError("git ls-files did not answer within 60 s") from e
    folders: set[str] = set()
    for name in out.decode(errors="surrogateescape").split("\0"):
        # A file deleted from the work tree but still in the index is gone.
        if not name or not os.path.lexists(root / name):
            continue
        parts = name.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folders.add("/".join(parts[:depth]))
    return folders


def in_scope(folder: str) -> bool:
    """Whether `folder` sits directly inside one of the SCOPES."""
    parent = folder.rpartition("/")[0]
    for scope in SCOPES:
        if scope == "":
            if parent == "":
                return True
        # fnmatch's "*" would cross a "/": the depths must agree as well.
        elif parent.count("/") == scope.count("/") and fnmatch.fnmatchcase(parent, scope):
            return True
    return False


def cells(line: str) -> list[str]:
    body = line.strip()
    if body.startswith("|"):
        body = body[1:]
    if body.endswith("|"):
        body = body[:-1]
    return [c.strip() for c in body.split("|")]


def is_separator(line: str) -> bool:
    row = cells(line)
    return bool(row) and all(re.fullmatch(r":?-{3,}:?", c) for c in row)


def read_doc(text: str) -> Doc:
    """The folder rows and the cited files of the document's tables."""
    doc = Doc()
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if not (lines[i].lstrip().startswith("|") and i + 1 < len(lines) and is_separator(lines[i + 1])):
            i += 1
            continue
        header = [c.lower() for c in cells(lines[i])]
        folder_table = header[0] == "folder"
        file_columns = [n for n, c in enumerate(header) if c == "file"]
        i += 2
        while i < len(lines) and lines[i].lstrip().startswith("|"):
            row = cells(lines[i])
            number = i + 1
            if folder_table and row:
                for token in BACKTICKED.findall(row[0]):
                    doc.folders.setdefault(token.strip().rstrip("/"), []).append(number)
            for n in file_columns:
                if n < len(row):
                    doc.files.extend((number, t) for t in BACKTICKED.findall(row[n]) if "/" in t)
            i += 1
    return doc


def mismatches(root: Path, doc_path: Path) -> list[str]:
    try:
        text = doc_path.read_text(encoding="utf-8")
    except OSError as e:
        raise TreeError(f"cannot read {doc_path}: {e.strerror}") from e
    name = doc_path.name
    doc = read_doc(text)
    tree = tree_folders(root)
    problems = []
    for folder in sorted(f for f in tree if in_scope(f)):
        if folder not in doc.folders:
            problems.append(f"{name} does not describe the folder {folder}/")
    for folder, numbers in sorted(doc.folders.items()):
        if folder not in tree:
            problems.append(f"{name}:{numbers[0]}: describes the folder {folder}/, which does not exist")
    for number, path in doc.files:
        if not (root / path).exists():
            problems.append(f"{name}:{number}: cites {path}, which does not exist")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Checks ARCHITECTURE.md against the folders of the tree.")
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[2], help="the repository (default: this checkout)")
    parser.add_argument("--doc", type=Path, help="the document (default: ROOT/ARCHITECTURE.md)")
    args = parser.parse_args(argv)
    doc_path = args.doc or args.root / "ARCHITECTURE.md"
    try:
        problems = mismatches(args.root, doc_path)
    except TreeError as e:
        print(f"archdoc: {e}", file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} mismatches between {doc_path.name} and the tree", file=sys.stderr)
        return 1
    print(f"{doc_path.name} matches the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
