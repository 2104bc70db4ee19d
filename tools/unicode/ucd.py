"""Readers of the Unicode character database and the command-line frame the
table generators in this folder share: both read UnicodeData.txt and a
"range ; value" property file, and both lay out (and write, or --check)
one generated C++ file.
"""

import argparse
import os

MAX_CPT = 0x10FFFF


def read_unicode_data(ucd, initial, value_of, fail):
    """One entry per code point of UnicodeData.txt, `initial` where none is
    listed; `value_of(gc, cpt)` gives what a listed code point (or a whole
    First/Last range) holds."""
    table = [initial] * (MAX_CPT + 1)
    first = None
    with open(os.path.join(ucd, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 3:
                continue
            cpt = int(fields[0], 16)
            name, gc = fields[1], fields[2]
            value = value_of(gc, cpt)
            if name.endswith(", First>"):
                first = cpt
                continue
            if name.endswith(", Last>"):
                if first is None:
                    fail("range end without start at U+%04X" % cpt)
                for c in range(first, cpt + 1):
                    table[c] = value
                first = None
                continue
            table[cpt] = value
    return table


def read_property_ranges(path):
    """The (lo, hi, value) rows of a "range ; value  # comment" file such as
    DerivedAge.txt or PropList.txt."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            body = line.split("#", 1)[0].strip()
            if not body:
                continue
            rng, value = [s.strip() for s in body.split(";")]
            lo, hi = (rng.split("..") + [rng])[:2]
            out.append((int(lo, 16), int(hi, 16), value))
    return out


def parse_args(doc, default_out):
    ap = argparse.ArgumentParser(description=doc.split("\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode", help="Unicode 15.0 database folder")
    ap.add_argument("--out", default=default_out, help="generated C++ file")
    ap.add_argument("--check", action="store_true", help="compare with --out instead of writing")
    return ap.parse_args()


def cpp_source(comment, include, namespace, body):
    """The text of a generated C++ file: the `comment` lines, the #include of
    `include`, then the `body` lines inside `namespace`."""
    lines = list(comment) + ['#include "%s"' % include, "", "namespace %s {" % namespace, ""]
    lines += body + ["", "}  // namespace %s" % namespace]
    return "\n".join(lines) + "\n"


def initializer_rows(entries, per_line):
    """The rows of a C++ initialiser list: `per_line` of the formatted
    `entries` (each with its comma) a row, indented by four spaces."""
    return ["    " + " ".join(entries[i:i + per_line]) for i in range(0, len(entries), per_line)]


def check_or_write(args, text, script, range_count, written, fail):
    """--check compares `text` with --out and fails, naming `script` (the
    generator's path in the repo), when they differ; otherwise --out is
    replaced atomically and `written` is printed."""
    if args.check:
        try:
            with open(args.out, encoding="utf-8") as f:
                current = f.read()
        except OSError as e:
            fail("cannot read %s: %s" % (args.out, e))
        if current != text:
            fail("%s is out of date; run %s" % (args.out, script))
        print("%s is up to date (%d ranges)" % (args.out, range_count))
        return
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, args.out)
    print(written)
