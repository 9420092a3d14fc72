"""Reads a valgrind memcheck log of a Python run (made with --fullpath-after= so that frames carry
full source paths) and separates what concerns the extension module from the rest.

Usage: python3 reliability/valgrind_log.py LOG PROJECT_ROOT

An error or a definitely lost block concerns the module when a frame of its stack lies in the
project's sources, in nanobind or in the module's entry point. The rest comes from the dynamic
loader (glibc's vectorised string functions read whole words past a string's end, which memcheck
reports), from CPython and from numpy (objects made at import and never freed); it is counted and
listed apart. Exits with 1 when anything concerns the module.
"""

import re
import sys
from collections import Counter

_BLOCK_SEPARATOR = re.compile(r"\n==\d+== ?\n")
_PREFIX = re.compile(r"^==\d+== ?", re.M)
_ERROR_TITLES = ("Invalid ", "Use of uninitialised", "Conditional jump", "Syscall param", "Mismatched",
                 "Source and destination overlap", "Argument ")
_DEFINITE = re.compile(r"^([\d,]+) (?:\(([\d,]+) direct, [\d,]+ indirect\) )?bytes in [\d,]+ blocks are "
                       r"definitely lost")
_SUMMARY = {
    "errors": re.compile(r"ERROR SUMMARY: ([\d,]+) errors"),
    "definitely lost": re.compile(r"definitely lost: ([\d,]+) bytes"),
    "indirectly lost": re.compile(r"indirectly lost: ([\d,]+) bytes"),
    "possibly lost": re.compile(r"possibly lost: ([\d,]+) bytes"),
}


def _number(text: str) -> int:
    return int(text.replace(",", ""))


def concerns_module(frames: str, root: str) -> bool:
    return root in frames or "/nanobind/" in frames or "PyInit__korvelproto" in frames


def scan(text: str, root: str) -> dict:
    module, others = [], Counter()
    for block in _BLOCK_SEPARATOR.split(text):
        block = _PREFIX.sub("", block).strip()
        title = block.split("\n", 1)[0]
        definite = _DEFINITE.match(title)
        if not definite and not title.startswith(_ERROR_TITLES):
            continue
        if concerns_module(block, root):
            module.append(block)
        elif definite:
            others["definitely lost bytes"] += _number(definite.group(2) or definite.group(1))
        else:
            others[title.split(" (")[0] + " (contexts)"] += 1
    totals = {name: _number(match.group(1)) if (match := pattern.search(text)) else 0
              for name, pattern in _SUMMARY.items()}
    return {"module": module, "others": others, "totals": totals}


def main() -> int:
    with open(sys.argv[1], errors="replace") as log:
        text = log.read()
    found = scan(text, sys.argv[2].rstrip("/") + "/")
    totals = found["totals"]
    print(f"memcheck totals: {totals['errors']} errors (leaks included), definitely lost {totals['definitely lost']} "
          f"bytes, indirectly lost {totals['indirectly lost']} bytes, possibly lost {totals['possibly lost']} bytes")
    print(f"errors and definite leaks in the module: {len(found['module'])}")
    for block in found["module"][:10]:
        print("  " + block.replace("\n", "\n  "))
    print("not in the module (interpreter, numpy, dynamic loader):")
    for what, count in sorted(found["others"].items()):
        print(f"  {count:8d}  {what}")
    return 1 if found["module"] else 0


if __name__ == "__main__":
    sys.exit(main())
