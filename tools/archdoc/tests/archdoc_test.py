#!/usr/bin/env python3
"""The code-map check against tiny trees: each case changes one thing about a
tree and its document and says which lines the check must print."""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import archdoc  # noqa: E402

# A tree with a folder in every kind of scope and folders that need no row.
TREE = {
    ".gitignore": "/build/\nnode_modules/\n",
    "README.md": "x",
    "desktop/main.cpp": "x",
    "desktop/vault/commit.cpp": "x",
    "desktop/vault/tests/commit_test.cpp": "x",  # below a module: no row of its own
    "engine/src/core/model.h": "x",
    "web/src/main.tsx": "x",
    "workers/tapwell/main.cpp": "x",
    "workers/lexstamp/src/core/mel.cpp": "x",
    "bench/moonshine/main.cpp": "x",  # bench/* is not in scope
}

DOC = """# Map

| step | file | what crosses |
|---|---|---|
| 1 | `web/src/main.tsx` (`start`) | nothing |
| 2 | `desktop/vault/commit.cpp`, `desktop/main.cpp` | a note |

| folder | for | may use | must not |
|---|---|---|---|
| `bench/` | b | | |
| `desktop/` | d | | |
| `desktop/vault/` | v | | |
| `engine/` | e | | |
| `engine/src/` | s | | |
| `engine/src/core/` | c | | |
| `web/` | w | | |
| `web/src/` | s | | |
| `workers/` | w | | |
| `workers/tapwell/` | t | | |
| `workers/lexstamp/` | l | | |
| `workers/lexstamp/src/` | s | | |
| `workers/lexstamp/src/core/` | c | | |

Prose may name `desktop/gone/` and `engine/src/gone.cpp`: only the tables are held to the tree.
"""

# name, files added to the tree, (old, new) replacements in the document, expected lines
CASES = [
    ("the document matches", {}, [], []),
    ("a new top-level folder", {"cmake/x.cmake": "x"}, [], ["DOC does not describe the folder cmake/"]),
    ("a new desktop module", {"desktop/tray/tray.cpp": "x"}, [], ["DOC does not describe the folder desktop/tray/"]),
    ("a new engine folder", {"engine/src/api/api.cpp": "x"}, [], ["DOC does not describe the folder engine/src/api/"]),
    ("a new web folder", {"web/src/app/App.tsx": "x"}, [], ["DOC does not describe the folder web/src/app/"]),
    ("a new worker", {"workers/sagebox/main.cpp": "x"}, [], ["DOC does not describe the folder workers/sagebox/"]),
    ("a new folder inside a worker", {"workers/tapwell/tests/t.cpp": "x"}, [],
     ["DOC does not describe the folder workers/tapwell/tests/"]),
    ("a new folder of lexstamp's library", {"workers/lexstamp/src/text/bpe.cpp": "x"}, [],
     ["DOC does not describe the folder workers/lexstamp/src/text/"]),
    ("an untracked folder counts", {"desktop/scratch/notes.txt": "x"}, [],
     ["DOC does not describe the folder desktop/scratch/"]),
    ("ignored folders do not count", {"build/bin/x": "x", "web/node_modules/react/index.js": "x"}, [], []),
    ("folders below the scopes do not count",
     {"desktop/vault/unicode/data.h": "x", "engine/src/core/api/x.h": "x", "workers/lexstamp/src/core/tables/t.h": "x"}, [], []),
    ("a stale folder row", {}, [("| `desktop/vault/` | v |", "| `desktop/vault/` | v |\n| `desktop/gone/` | g |")],
     ["DOC:13: describes the folder desktop/gone/, which does not exist"]),
    ("a stale row below the scopes", {}, [("| `web/src/` | s |", "| `web/src/` | s |\n| `web/src/old/session/` | o |")],
     ["DOC:18: describes the folder web/src/old/session/, which does not exist"]),
    ("a renamed folder is missing and stale", {}, [("`workers/tapwell/`", "`workers/tapwel/`")],
     ["DOC does not describe the folder workers/tapwell/", "DOC:19: describes the folder workers/tapwel/, which does not exist"]),
    ("a stale file of a travel table", {}, [("`web/src/main.tsx`", "`web/src/index.tsx`")],
     ["DOC:5: cites web/src/index.tsx, which does not exist"]),
    ("every path of a file cell is held", {}, [("`desktop/main.cpp`", "`desktop/app.cpp`")],
     ["DOC:6: cites desktop/app.cpp, which does not exist"]),
]


class Fixture:
    def __init__(self, files: dict[str, str]):
        self.dir = tempfile.TemporaryDirectory()
        self.root = Path(self.dir.name)
        subprocess.run(["git", "init", "-q", str(self.root)], check=True, timeout=30)
        for name, text in {**TREE, **files}.items():
            path = self.root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        subprocess.run(["git", "-C", str(self.root), "add", "--", *TREE], check=True, timeout=30)

    def doc(self, text: str) -> Path:
        path = self.root / "DOC"
        path.write_text(text)
        return path

    def close(self) -> None:
        self.dir.cleanup()


class ArchDocTest(unittest.TestCase):
    def test_cases(self):
        for name, files, edits, expected in CASES:
            with self.subTest(name):
                fx = Fixture(files)
                self.addCleanup(fx.close)
                text = DOC
                for old, new in edits:
                    self.assertIn(old, text, "the case edits a line the document has")
                    text = text.replace(old, new)
                self.assertEqual(archdoc.mismatches(fx.root, fx.doc(text)), expected)

    def test_exit_status_and_output(self):
        """As CTest runs it: 0 when it matches, 1 naming every mismatch, 2 when the tree cannot be read."""
        script = Path(archdoc.__file__)
        good = Fixture({})
        self.addCleanup(good.close)
        bad = Fixture({"cmake/x.cmake": "x"})
        self.addCleanup(bad.close)
        plain = tempfile.TemporaryDirectory()
        self.addCleanup(plain.cleanup)
        Path(plain.name, "DOC").write_text(DOC)
        runs = [
            ("matching", good.root, good.doc(DOC), 0, "DOC matches the tree\n", ""),
            ("mismatch", bad.root, bad.doc(DOC), 1, "DOC does not describe the folder cmake/\n", "1 mismatches"),
            ("no git tree", Path(plain.name), Path(plain.name, "DOC"), 2, "", "is not a git work tree"),
            ("no document", good.root, good.root / "MISSING.md", 2, "", "cannot read"),
        ]
        # git must not find a repository above the plain folder (a temporary folder inside a checkout).
        env = {**os.environ, "GIT_CEILING_DIRECTORIES": str(Path(plain.name).parent)}
        for name, root, doc, code, out, err in runs:
            with self.subTest(name):
                r = subprocess.run([sys.executable, "-B", str(script), "--root", str(root), "--doc", str(doc)],
                                   capture_output=True, text=True, timeout=60, env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stdout, out)
                self.assertIn(err, r.stderr)


if __name__ == "__main__":
    unittest.main()
