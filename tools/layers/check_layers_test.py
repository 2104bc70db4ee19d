#!/usr/bin/env python3
"""The layer checker against small trees: the fixtures beside this file (a
clean tree, a planted back-arrow, a planted cycle) and trees made on the
spot for the faults of the list itself."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_layers  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def run(*argv):
    """Exit status, standard output and standard error of one run."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = check_layers.main(list(argv))
    return code, out.getvalue(), err.getvalue()


def fixture(name):
    tree = os.path.join(FIXTURES, name)
    return ["--tree", tree, os.path.join(tree, "layers.txt"), "--search", FIXTURES]


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class Fixtures(unittest.TestCase):
    def test_clean_tree_holds(self):
        # Includes of the own folder, downward ones, generated and outside
        # files, and system headers are all fine.
        code, out, _ = run(*fixture("clean"))
        self.assertEqual(code, 0, out)
        self.assertIn("every include points down", out)

    def test_back_arrow_is_named_with_its_line(self):
        code, out, _ = run(*fixture("back_arrow"))
        self.assertEqual(code, 1)
        self.assertIn("back_arrow/low/base.h:2: includes high/local.h: high sits above low", out)
        # The tree's one back-arrow also closes a cycle low -> high -> low.
        self.assertIn("folders in a cycle: high low", out)

    def test_cycle_lists_every_arrow_in_it(self):
        code, out, _ = run(*fixture("cycle"))
        self.assertEqual(code, 1)
        lines = out.splitlines()
        self.assertIn("folders in a cycle: high mid", " ".join(lines))
        self.assertTrue(any(l.strip().startswith("high -> mid:") and "cycle/high/top.h:2" in l for l in lines), out)
        self.assertTrue(any(l.strip().startswith("mid -> high:") and "cycle/mid/middle.h:3" in l for l in lines), out)
        # low takes no part: the arrow into it points down.
        self.assertFalse(any("low" in l for l in lines if "cycle:" in l), out)


class ListFaults(unittest.TestCase):
    # (what, files of the tree, layer list, exit status, text the output must hold)
    CASES = [
        ("folder missing from the list",
         {"a/x.h": "", "b/y.h": '#include "a/x.h"\n'}, "a\n", 1, "b/ not in"),
        ("files in the root but no '.' line",
         {"a/x.h": "", "main.cpp": '#include "a/x.h"\n'}, "a\n", 1, "the files in the root not in"),
        ("listed folder without sources",
         {"a/x.h": ""}, "a\ngone\n", 1, "gone is listed but"),
        ("a folder listed twice",
         {"a/x.h": ""}, "a\na\n", 2, "a is listed twice"),
        ("two folders on one line",
         {"a/x.h": "", "b/y.h": ""}, "a b\n", 2, "one folder a line"),
        ("a list with comments only",
         {"a/x.h": ""}, "# nothing\n", 2, "names no folder"),
        ("an include through a parent path that runs up",
         {"a/x.h": '#include "../b/y.h"\n', "b/y.h": ""}, "a\nb\n", 1, "a/x.h:1: includes b/y.h: b sits above a"),
        ("a spaced include that runs up",
         {"a/x.h": '  #  include "b/y.h"\n', "b/y.h": ""}, "a\nb\n", 1, "a/x.h:1: includes b/y.h"),
        ("a nested file's include that runs up",
         {"a/deep/x.cpp": '\n#include "b/y.h"\n', "b/y.h": ""}, "a\nb\n", 1, "a/deep/x.cpp:2: includes b/y.h"),
        ("a pending include passes, and so does the cycle it closes",
         {"a/x.h": '#include "b/y.h"\n', "b/y.h": '#include "a/x.h"\n'},
         "a\nb\npending a/x.h b/y.h\n", 0, "every include points down"),
        ("a pending include does not cover another one of the same file",
         {"a/x.h": '#include "b/y.h"\n#include "b/z.h"\n', "b/y.h": "", "b/z.h": ""},
         "a\nb\npending a/x.h b/y.h\n", 1, "a/x.h:2: includes b/z.h"),
        ("a pending include that now points down",
         {"a/x.h": "", "b/y.h": '#include "a/x.h"\n'},
         "a\nb\npending b/y.h a/x.h\n", 1, "pending b/y.h a/x.h no longer runs back up"),
        ("a pending include that is gone",
         {"a/x.h": "", "b/y.h": ""}, "a\nb\npending a/x.h b/y.h\n", 1, "pending a/x.h b/y.h no longer runs back up"),
        ("a pending line without the included file",
         {"a/x.h": ""}, "a\npending a/x.h\n", 2, "a pending line names"),
    ]

    def test_cases(self):
        for what, files, layers, status, text in self.CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree = os.path.join(root, "tree")
                make_tree(tree, files)
                listing = os.path.join(root, "layers.txt")
                with open(listing, "w", encoding="utf-8") as f:
                    f.write(layers)
                code, out, err = run("--tree", tree, listing)
                self.assertEqual(code, status, out + err)
                self.assertIn(text, out + err)

    def test_missing_list_and_tree(self):
        with tempfile.TemporaryDirectory() as root:
            code, _, err = run("--tree", root, os.path.join(root, "none.txt"))
            self.assertEqual(code, 2)
            self.assertIn("cannot read the layer list", err)
            code, _, err = run("--tree", os.path.join(root, "none"), os.path.join(root, "none.txt"))
            self.assertEqual(code, 2)
            self.assertIn("no such folder", err)

    def test_every_tree_is_checked_after_a_bad_one(self):
        code, out, _ = run(*fixture("back_arrow"), *fixture("clean"))
        self.assertEqual(code, 1)
        self.assertIn("base.h:2", out)
        self.assertIn("clean: every include points down", out)


if __name__ == "__main__":
    unittest.main()
