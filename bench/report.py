"""Turns the measured rounds into the results table, the target verdicts and bench/RESULTS.md."""

import os
import platform
import statistics
import subprocess
import time
from dataclasses import dataclass

MB = 1e6


@dataclass(frozen=True)
class Target:
    shape: str
    text: str
    measure: str          # "speed" (D against another reader), "latency" or "memory"
    against: str | None
    limit: float


TARGETS = [
    Target("numeric", "D >= 0.80 x A", "speed", "A", 0.80),
    Target("numeric", "D >= 1.5 x B", "speed", "B", 1.5),
    Target("numeric", "D peak memory gained <= 1.25 x result bytes", "memory", None, 1.25),
    Target("text", "D >= 1.0 x B", "speed", "B", 1.0),
    Target("text", "D >= 3 x C", "speed", "C", 3.0),
    Target("nullable", "D >= 1.0 x B", "speed", "B", 1.0),
    Target("nullable", "D >= 3 x C", "speed", "C", 3.0),
    Target("embeddings", "D >= 1.0 x B", "speed", "B", 1.0),
    Target("embeddings", "D >= 3 x C", "speed", "C", 3.0),
    Target("one_row", "D p50 latency <= 1.3 x raw-socket round trip (A)", "latency", "A", 1.3),
    Target("numeric_4k", "D >= 0.50 x A", "speed", "A", 0.50),
]


def speed_ratios(rounds_x: list, rounds_d: list, key: str = "seconds") -> list[float]:
    """Per round, how many times faster D was than X (X's time over D's time, same round).

    ``key`` "seconds" compares wall times, "cpu" the CPU times of the two reader processes.
    """
    return [x[key] / d[key] for x, d in zip(rounds_x, rounds_d)
            if x is not None and d is not None and d[key] > 0]


def _format_time(seconds: float, latency: bool) -> str:
    return f"{seconds * 1e6:,.1f} us" if latency else f"{seconds * 1e3:,.1f} ms"


def _ratio_text(ratios: list[float]) -> str:
    if not ratios:
        return ""
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


def table_rows(metas: dict, samples: dict, memory: dict, variants: list[str]) -> list[list[str]]:
    rows = []
    for name, meta in metas.items():
        per_variant = samples.get(name, {})
        for variant in variants:
            rounds = per_variant.get(variant)
            if not rounds:
                continue
            done = [s for s in rounds if s is not None]
            if not done:
                rows.append([name, variant] + [""] * (len(TABLE_HEAD) - 3) + ["failed"])
                continue
            times = [s["seconds"] for s in done]
            median = statistics.median(times)
            wire = meta.arrow_wire_bytes if variant == "B" else meta.wire_bytes
            rate = meta.rows / median
            vs_a = speed_ratios(rounds, per_variant.get("A", [])) if variant != "A" else []
            vs_a = [1 / r for r in vs_a]  # X's speed relative to A
            d_vs_b = speed_ratios(per_variant.get("B", []), rounds) if variant == "D" else []
            d_vs_c = speed_ratios(per_variant.get("C", []), rounds) if variant == "D" else []
            mem = memory.get(name, {}).get(variant)
            mem_text = f"{mem['gained'] / meta.result_bytes:.2f}" if mem and not meta.latency else ""
            faults_per_mb = 1 if meta.latency else wire / MB
            minflt = statistics.median(s["minflt"] for s in done) / faults_per_mb
            majflt = statistics.median(s["majflt"] for s in done) / faults_per_mb
            checks = all(s["ok"] for s in done) and (mem is None or mem["ok"])
            notes = ""
            if meta.latency:
                p99 = statistics.median(s["p99"] for s in done)
                trips = statistics.median(s["trips_per_s"] for s in done)
                notes = f"p99 {p99 * 1e6:,.1f} us; {trips:,.0f} trips/s"
            rows.append([
                name, variant, f"{wire / MB:,.1f}", _format_time(median, meta.latency),
                _format_time(min(times), meta.latency),
                _format_time(statistics.median(s["cpu"] for s in done), meta.latency),
                "" if meta.latency else f"{wire / MB / median:,.0f}",
                f"{rate / 1e6:,.2f}" if not meta.latency else f"{rate:,.0f}",
                _ratio_text(vs_a), _ratio_text(d_vs_b), _ratio_text(d_vs_c), mem_text,
                f"{minflt:,.1f}", f"{majflt:,.2f}", ("ok" if checks else "WRONG") + (f"; {notes}" if notes else ""),
            ])
    return rows


TABLE_HEAD = ["shape", "reader", "wire MB", "median", "min", "CPU median", "MB/s", "M rows/s", "speed vs A",
              "D vs B", "D vs C", "peak mem / result B", "minflt/MB", "majflt/MB", "check; notes"]


def markdown_table(head: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def target_rows(metas: dict, samples: dict, memory: dict) -> list[list[str]]:
    rows = []
    for target in TARGETS:
        if target.shape not in metas:
            continue
        per_variant = samples.get(target.shape, {})
        d_rounds = per_variant.get("D") or []
        d_ok = bool(d_rounds) and all(s is not None and s["ok"] for s in d_rounds)
        measured, passed = _measure(target, metas[target.shape], per_variant, memory.get(target.shape, {}))
        on_cpu, _ = _measure(target, metas[target.shape], per_variant, memory.get(target.shape, {}), "cpu")
        other = per_variant.get(target.against) or [] if target.against else []
        if not d_ok:
            verdict = "FAIL (D missing, failed or wrong)"
        elif any(s is not None and not s["ok"] for s in other):
            verdict = f"invalid ({target.against} returned wrong values)"
        elif measured is None:
            verdict = "n/a"
        else:
            verdict = "pass" if passed else "FAIL"
        rows.append([target.shape, target.text, "" if measured is None else f"{measured:.2f}",
                     "" if on_cpu is None or target.measure == "memory" else f"{on_cpu:.2f}", verdict])
    return rows


def _measure(target: Target, meta, per_variant: dict, memory: dict, key: str = "seconds"):
    d_rounds = per_variant.get("D") or []
    if target.measure == "memory":
        mem = memory.get("D")
        if not mem or not mem["ok"]:
            return None, False
        value = mem["gained"] / meta.result_bytes
        return value, value <= target.limit
    ratios = speed_ratios(per_variant.get(target.against) or [], d_rounds, key)
    if not ratios:
        return None, False
    value = statistics.median(ratios)
    if target.measure == "latency":
        value = 1 / value  # D's p50 over A's p50
        return value, value <= target.limit
    return value, value >= target.limit


def machine_lines() -> list[str]:
    import numpy
    try:
        import pyarrow
        arrow_version = pyarrow.__version__
    except ImportError:
        arrow_version = "not installed"
    cpu = "unknown"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    thp = _read("/sys/kernel/mm/transparent_hugepage/enabled")
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip()
    return [
        f"- CPU: {cpu}, {os.cpu_count()} cores (shared with other work on this machine)",
        f"- Memory: {os.sysconf('SC_PAGE_SIZE') * os.sysconf('SC_PHYS_PAGES') / 2**30:.0f} GiB; "
        f"transparent huge pages: {thp}",
        f"- Kernel: {platform.release()}",
        f"- Python {platform.python_version()}, numpy {numpy.__version__}, pyarrow {arrow_version}",
        f"- Work tree at commit {commit or 'unknown'}, date: {time.strftime('%Y-%m-%d %H:%M %Z')}",
    ]


def _read(path: str) -> str:
    try:
        with open(path) as handle:
            return handle.read().strip()
    except OSError:
        return "unknown"


def results_markdown(args_text: str, metas: dict, samples: dict, memory: dict, variants: list[str],
                     rounds: int, notes: list[str]) -> str:
    parts = [
        "# Benchmark results",
        "",
        "Latest run of `" + args_text + "` (see `bench/README.md` for the method).",
        "",
        "## Machine",
        "",
        *machine_lines(),
        "",
        "## Results",
        "",
        f"{rounds} interleaved rounds (A B C D per shape in each round). Times: median and minimum "
        "over the rounds (for the one-row result: the p50 latency of each round's round trips); "
        "CPU: the reader process's user and system time per read, which other work on the machine "
        "hardly changes. "
        "Ratios: median over rounds of the per-round ratio, with the range in brackets; "
        "'speed vs A' is the reader's speed relative to A, 'D vs B' and 'D vs C' how many times "
        "faster D was than B and C. Peak memory: bytes of resident memory gained per byte of the "
        "result's values (measured in a fresh process per reader). Faults per MB of wire bytes "
        "(per round trip for the one-row result).",
        "",
        markdown_table(TABLE_HEAD, table_rows(metas, samples, memory, variants)),
        "",
        "## Targets",
        "",
        "Verdicts use wall times (median of the per-round ratios); the same ratio on CPU times is "
        "shown beside them as a check that is less sensitive to other work on the machine.",
        "",
        markdown_table(["shape", "target", "measured", "same on CPU time", "verdict"],
                       target_rows(metas, samples, memory)),
        "",
    ]
    parts += ["Where D spends its time, from profiles of `bench/profile_query.py`: `bench/PROFILE.md`.", ""]
    if notes:
        parts += ["## Notes", "", *[f"- {note}" for note in notes], ""]
    return "\n".join(parts)

