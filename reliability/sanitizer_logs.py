"""Reads the AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer logs of a Python run with
the instrumented module and decides what counts.

Usage: python3 reliability/sanitizer_logs.py LOG_DIR PROJECT_ROOT

Every memory error and every undefined behaviour counts, wherever it happened. A leak counts when
its allocation stack has a frame in the extension module (the project's sources, nanobind, or the
module file itself). The other leaks are the interpreter's own: CPython, numpy and the other
extensions leave objects allocated when the process ends. They cannot be left out with a
LeakSanitizer suppression file, because a suppression matches any frame of the stack and every
allocation, the module's included, is made below CPython's frames; so they are counted and listed
apart here instead. Exits with 1 when anything counts.
"""

import os
import re
import sys
from collections import Counter

_REPORT_START = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): (.*)$", re.M)
_UBSAN = re.compile(r"runtime error: .*")
_LEAK_BLOCK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:\n"
                         r"((?:\s+#\d+ .*\n?)+)", re.M)


def module_frame(frames: str, root: str) -> str | None:
    """The first frame of a stack that lies in the extension module, or None."""
    for frame in frames.splitlines():
        if root in frame or "nanobind" in frame or "_korvelproto" in frame:
            return frame.strip()
    return None


def scan(log_dir: str, root: str) -> dict:
    errors, undefined, module_leaks = [], [], []
    interpreter = Counter()
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as log:
            text = log.read()
        for match in _REPORT_START.finditer(text):
            if match.group(1) != "LeakSanitizer":
                errors.append(f"{name}: {match.group(1)}: {match.group(2)}")
        undefined += [f"{name}: {found}" for found in _UBSAN.findall(text)]
        for leak in _LEAK_BLOCK.finditer(text):
            frame = module_frame(leak.group(4), root)
            if frame:
                module_leaks.append(f"{name}: {leak.group(1)} leak of {leak.group(2)} bytes at {frame}")
            else:
                interpreter["bytes"] += int(leak.group(2))
                interpreter["allocations"] += int(leak.group(3))
    return {"errors": errors, "undefined": undefined, "module_leaks": module_leaks, "interpreter": interpreter}


def main() -> int:
    log_dir, root = sys.argv[1], os.path.abspath(sys.argv[2]) + os.sep
    found = scan(log_dir, root)
    logs = len(os.listdir(log_dir))
    print(f"sanitizer logs: {logs} files in {log_dir}")
    for key, title in [("errors", "memory errors"), ("undefined", "undefined behaviour"),
                       ("module_leaks", "leaks allocated by the module")]:
        print(f"{title}: {len(found[key])}")
        for line in found[key][:30]:
            print("  " + line)
    interpreter = found["interpreter"]
    print(f"interpreter's own leaks at exit (not counted): {interpreter['bytes']} bytes in "
          f"{interpreter['allocations']} allocations")
    return 1 if found["errors"] or found["undefined"] or found["module_leaks"] else 0


if __name__ == "__main__":
    sys.exit(main())
