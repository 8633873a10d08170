"""The explanations of docs/benchmarks_explained.md, by name.

A block runs from `<!-- explain:NAME -->` to `<!-- /explain -->`. Its first
sentence is the short form that stands beside a pair; the whole block is
carried over into the report.
"""

import os
import re

BLOCK = re.compile(r"<!-- explain:([A-Za-z0-9_:.-]+) -->\s*(.*?)\s*<!-- /explain -->", re.S)


def load(path):
    """{name: text} of every block; an unreadable file gives none."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return {}
    return {m.group(1): m.group(2).strip() for m in BLOCK.finditer(text)}


def first_sentence(text):
    """The text up to the first full stop that ends a sentence (not one inside a
    code span or a number)."""
    flat = " ".join(text.split())
    in_code = False
    for i, ch in enumerate(flat):
        if ch == "`":
            in_code = not in_code
        elif ch == "." and not in_code and (i + 1 == len(flat) or flat[i + 1] == " "):
            return flat[:i + 1]
    return flat


def default_path(source_dir):
    return os.path.join(source_dir, "docs", "benchmarks_explained.md")
