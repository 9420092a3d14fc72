"""bench/RESULTS.md's sections of their own: each one written in place of its earlier form."""

import os

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md")


def write_section(text: str) -> None:
    """Puts ``text``, a section whose first line is its "## " heading, into RESULTS.md in place of its
    earlier form, or at the end (after the analysis, which ``bench/run.py --write`` keeps)."""
    heading = text.split("\n", 1)[0]
    with open(RESULTS, encoding="utf-8") as handle:
        old = handle.read()
    start = old.find("\n" + heading + "\n")
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + text
    else:
        following = old.find("\n## ", start + 1)
        new = old[:start + 1] + text + ("" if following < 0 else "\n" + old[following + 1:])
    with open(RESULTS, "w", encoding="utf-8") as handle:
        handle.write(new)
