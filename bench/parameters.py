"""Time of binding query parameters (korvelproto.bind_parameters, what every call that runs a
query does before sending): a 1 KiB query with 10 parameters, the target being under 20
microseconds, and a few other cases beside it.

Each case is timed in rounds of many calls; a round's figure is its time per call and the best
round counts (other work on the machine only adds time). Prints a table; with --write it also puts
it into bench/RESULTS.md under its own heading ("## Query parameters"), leaving the rest alone.

Usage: python3 bench/parameters.py [--rounds N] [--seconds S] [--write]
       (needs _korvelproto and korvelproto importable)
"""

import argparse
import os
import platform
import subprocess
import timeit

from korvelproto import bind_parameters
from results_file import write_section

TARGET_MICROSECONDS = 20.0
HEADING = "## Query parameters"

TEN_PARAMS = {
    "name": "Ann O'Hara", "age": 42, "score": 3.25, "nickname": None, "active": True,
    "tags": ["admin", "ops", "night shift"], "address": {"city": "Zürich", "zip": "8001"},
    "note": 'line one\nline two with a "quote" and a \\ backslash', "delta": -7, "limit": 1e100,
}


def kib_query(names: list[str]) -> str:
    """A query of exactly 1 KiB that uses each name once, with strings, a backtick name and
    comments holding '$' that the scanner has to skip."""
    lines = [f"MATCH (p:Person {{`display name`: $name}}) // the '$' of $name in a comment",
             "WHERE p.city <> '$not_a_parameter' AND p.kind = \"it's $none\" /* $skipped */"]
    lines += [f"  AND p.{name} = ${name}" for name in names[1:]]
    lines.append("RETURN p.name AS name, p.age AS age ORDER BY p.age DESC")
    text = "\n".join(lines) + "\n"
    padding = 1024 - len(text.encode())
    assert padding >= 0, "the query is over 1 KiB"
    return text + "/*" + "." * (padding - 4) + "*/"


def quoted_dollars_query() -> str:
    """A query of 1 KiB whose every '$' stands in a string literal, a quoted name or a comment."""
    line = "RETURN '$a' AS a, \"$b\" AS b, `$c` AS c /* $d */ // $e\n"
    text = line * (1024 // len(line))
    return text + " " * (1024 - len(text))


def cases() -> list[tuple[str, str, dict]]:
    names = list(TEN_PARAMS)
    ints = {name: index * 1000 for index, name in enumerate(names)}
    long_text = {"doc": "a text of 64 KiB with a ' quote and \\ and \n every so often " * 1100}
    return [
        ("1 KiB query, 10 parameters of every type (the target)", kib_query(names), TEN_PARAMS),
        ("1 KiB query, 10 int parameters", kib_query(names), ints),
        ("1 KiB query, no parameters, no '$'", "RETURN 1 " + "x" * 1015, {}),
        ("1 KiB query, no parameters, '$' in literals and comments", quoted_dollars_query(), {}),
        ("64 KiB text parameter", "RETURN $doc", long_text),
    ]


def time_per_call(cypher: str, params: dict, rounds: int, seconds: float) -> float:
    """Seconds per call of the best round."""
    call = lambda: bind_parameters(cypher, params)  # noqa: E731
    count = max(1, int(seconds / max(timeit.timeit(call, number=100) / 100, 1e-9)))
    return min(timeit.repeat(call, number=count, repeat=rounds)) / count


def machine() -> str:
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    return f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, Python {platform.python_version()}, " \
           f"commit {commit or 'unknown'}"


def table(rows: list[tuple[str, int, int, float]]) -> str:
    lines = ["| case | query bytes | parameters | time per call | target |", "|---|---|---|---|---|"]
    for index, (name, size, count, seconds) in enumerate(rows):
        verdict = ""
        if index == 0:
            verdict = f"< {TARGET_MICROSECONDS:g} µs: {'pass' if seconds * 1e6 < TARGET_MICROSECONDS else 'FAIL'}"
        lines.append(f"| {name} | {size:,} | {count} | {seconds * 1e6:.2f} µs | {verdict} |")
    return "\n".join(lines)


def section(rows: list[tuple[str, int, int, float]], rounds: int) -> str:
    return (f"{HEADING}\n\nLatest run of `python3 bench/parameters.py --write` (best of {rounds} rounds; "
            f"{machine()}): the time of `bind_parameters`, the binding that every call that runs a "
            "query does before it sends, for the query text and parameters of each case.\n\n"
            + table(rows) + "\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=0.2, help="length of one round")
    parser.add_argument("--write", action="store_true", help="write the table into bench/RESULTS.md")
    args = parser.parse_args()
    rows = []
    for name, cypher, params in cases():
        bind_parameters(cypher, params)  # a case that does not bind would fail here, not be timed
        rows.append((name, len(cypher.encode()), len(params), time_per_call(cypher, params, args.rounds, args.seconds)))
    text = section(rows, args.rounds)
    print(text)
    if args.write:
        write_section(text)
    return 0 if rows[0][3] * 1e6 < TARGET_MICROSECONDS else 1


if __name__ == "__main__":
    raise SystemExit(main())
