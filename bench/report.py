"""Turns the measured rounds into the results table, the target verdicts and bench/RESULTS.md."""

import os
import platform
import statistics
import subprocess
import time
from dataclasses import dataclass

from shapes import BATCH_COUNTS, BATCHED
from variants import VARIANTS, runs_shape, wire_bytes

MB = 1e6
MIB = 2**20


@dataclass(frozen=True)
class Target:
    shape: str
    text: str
    measure: str          # "speed", "latency", "memory", "table memory", "stream memory" or "batches"
    subject: str          # the reader held to the target
    against: str | None   # the other reader (speed, latency), or the one-batch shape (batches)
    limit: float


FRAME_SHAPES = ("numeric", "text", "nullable", "embeddings", "all_types")
TABLE_MEMORY_SHAPES = FRAME_SHAPES
STREAM_ALLOWANCE = 32 * MIB
"""What a stream may hold beyond two batches: the interpreter's and the libraries' own needs."""


def _targets() -> list[Target]:
    query = [
        Target("numeric", "D >= 0.80 x A", "speed", "D", "A", 0.80),
        Target("numeric", "D >= 1.5 x B", "speed", "D", "B", 1.5),
        Target("numeric", "D peak memory gained <= 1.25 x result bytes", "memory", "D", None, 1.25),
        Target("text", "D >= 1.0 x B", "speed", "D", "B", 1.0),
        Target("text", "D >= 3 x C", "speed", "D", "C", 3.0),
        Target("nullable", "D >= 1.0 x B", "speed", "D", "B", 1.0),
        Target("nullable", "D >= 3 x C", "speed", "D", "C", 3.0),
        Target("embeddings", "D >= 1.0 x B", "speed", "D", "B", 1.0),
        Target("embeddings", "D >= 3 x C", "speed", "D", "C", 3.0),
        Target("one_row", "D p50 latency <= 1.3 x raw-socket round trip (A)", "latency", "D", "A", 1.3),
        Target("numeric_4k", "D >= 0.50 x A", "speed", "D", "A", 0.50),
    ]
    arrow = [Target("numeric", "E >= 1.3 x B-buffer", "speed", "E", "B-buffer", 1.3)]
    arrow += [Target(shape, "E >= 1.0 x B-buffer", "speed", "E", "B-buffer", 1.0)
              for shape in ("text", "nullable", "embeddings")]
    arrow.append(Target("numeric", "E >= 0.6 x A-native", "speed", "E", "A-native", 0.6))
    frames = [Target(shape, f"{subject} >= 1.0 x {against}", "speed", subject, against, 1.0)
              for shape in FRAME_SHAPES for subject, against in (("E-pandas", "B-pandas"), ("E-polars", "B-polars"))]
    memory = [Target(shape, f"{subject} peak memory gained <= 1.3 x table nbytes", "table memory", subject, None, 1.3)
              for shape in TABLE_MEMORY_SHAPES for subject in ("E", "E-stream")]
    memory.append(Target("streamed", "E-stream peak memory gained <= 2 x largest batch + 32 MiB", "stream memory",
                         "E-stream", None, 1.0))
    batches = [Target(f"{base}_b{count}", f"{subject} time in {count} batches <= 1.10 x in 1 batch", "batches",
                      subject, base, 1.10)
               for base in BATCHED for count in BATCH_COUNTS for subject in ("D", "E")]
    return query + arrow + frames + memory + batches


TARGETS = _targets()


def speed_ratios(rounds_x: list, rounds_y: list, key: str = "seconds") -> list[float]:
    """Per round, X's time over Y's (how many times faster Y was than X, in the same round).

    ``key`` "seconds" compares wall times, "cpu" the CPU times of the two reader processes.
    """
    return [x[key] / y[key] for x, y in zip(rounds_x, rounds_y)
            if x is not None and y is not None and y[key] > 0]


def _format_time(seconds: float, latency: bool) -> str:
    return f"{seconds * 1e6:,.1f} us" if latency else f"{seconds * 1e3:,.1f} ms"


def _ratio_text(ratios: list[float]) -> str:
    if not ratios:
        return ""
    return f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"


RATIO_REFERENCES = {  # reader: the readers whose time its own is compared with, on the same shape
    "E": ("B-buffer", "B-arrow", "A-native"),
    "E-stream": ("B-buffer", "B-arrow"),
    "E-pandas": ("B-pandas",),
    "E-polars": ("B-polars",),
}


def _target_ratios(meta, variant: str, samples: dict) -> str:
    """The ratios the targets use, for this reader on this shape."""
    rounds = samples[meta.name][variant]
    texts = [f"vs {other} {_ratio_text(speed_ratios(samples[meta.name][other], rounds))}"
             for other in RATIO_REFERENCES.get(variant, ()) if samples[meta.name].get(other)]
    one_batch = samples.get(meta.base, {}).get(variant)
    if meta.batches > 1 and not meta.streamed and one_batch:
        texts.append(f"time / 1 batch {_ratio_text(speed_ratios(rounds, one_batch))}")
    return "; ".join(texts)


def table_rows(metas: dict, samples: dict, memory: dict, variants: list[str], unavailable: dict) -> list[list[str]]:
    rows = []
    for name, meta in metas.items():
        per_variant = samples.get(name, {})
        for variant in variants:
            if variant in unavailable and runs_shape(variant, meta):
                rows.append([name, variant] + [""] * (len(TABLE_HEAD) - 3) + [f"n/a: {unavailable[variant]}"])
                continue
            rounds = per_variant.get(variant)
            if not rounds:
                continue
            done = [s for s in rounds if s is not None]
            if not done:
                rows.append([name, variant] + [""] * (len(TABLE_HEAD) - 3) + ["failed"])
                continue
            rows.append(_reader_row(meta, variant, done, samples, memory.get(name, {}).get(variant)))
    return rows


def _reader_row(meta, variant: str, done: list, samples: dict, mem: dict | None) -> list[str]:
    per_variant = samples[meta.name]
    rounds = per_variant[variant]
    times = [s["seconds"] for s in done]
    median = statistics.median(times)
    wire = wire_bytes(variant, meta)
    rate = meta.rows / median
    vs_a = [1 / r for r in speed_ratios(rounds, per_variant.get("A", []))] if variant != "A" else []
    d_vs_b = speed_ratios(per_variant.get("B", []), rounds) if variant == "D" else []
    d_vs_c = speed_ratios(per_variant.get("C", []), rounds) if variant == "D" else []
    mem_text = f"{mem['gained'] / meta.result_bytes:.2f}" if mem and not meta.latency else ""
    table_text = f"{mem['gained'] / mem['table_bytes']:.2f}" if mem and mem.get("table_bytes") else ""
    faults_per_mb = 1 if meta.latency else wire / MB
    minflt = statistics.median(s["minflt"] for s in done) / faults_per_mb
    majflt = statistics.median(s["majflt"] for s in done) / faults_per_mb
    checks = all(s["ok"] for s in done) and (mem is None or mem["ok"])
    notes = ""
    if meta.latency:
        p99 = statistics.median(s["p99"] for s in done)
        trips = statistics.median(s["trips_per_s"] for s in done)
        notes = f"p99 {p99 * 1e6:,.1f} us; {trips:,.0f} trips/s"
    elif meta.streamed and mem:
        notes = f"peak gained {mem['gained'] / MIB:,.1f} MiB; largest batch {meta.largest_batch_bytes / MIB:,.1f} MiB"
    return [
        meta.name, variant, f"{wire / MB:,.1f}", _format_time(median, meta.latency),
        _format_time(min(times), meta.latency),
        _format_time(statistics.median(s["cpu"] for s in done), meta.latency),
        "" if meta.latency else f"{wire / MB / median:,.0f}",
        f"{rate / 1e6:,.2f}" if not meta.latency else f"{rate:,.0f}",
        _ratio_text(vs_a), _ratio_text(d_vs_b), _ratio_text(d_vs_c), _target_ratios(meta, variant, samples),
        mem_text, table_text, f"{minflt:,.1f}", f"{majflt:,.2f}",
        ("ok" if checks else "WRONG") + (f"; {notes}" if notes else ""),
    ]


TABLE_HEAD = ["shape", "reader", "wire MB", "median", "min", "CPU median", "MB/s", "M rows/s", "speed vs A",
              "D vs B", "D vs C", "ratios of the targets", "peak mem / result B", "peak mem / table nbytes",
              "minflt/MB", "majflt/MB", "check; notes"]


def markdown_table(head: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def target_rows(metas: dict, samples: dict, memory: dict, variants: list[str], unavailable: dict) -> list[list[str]]:
    rows = []
    for target in TARGETS:
        if target.shape not in metas:
            continue
        not_run = [reader for reader in (target.subject, target.against) if reader in VARIANTS and reader not in variants]
        if not_run:
            rows.append([target.shape, target.text, "", "", f"n/a ({not_run[0]} not run)"])
            continue
        measured, on_cpu, verdict = _verdict(target, metas, samples, memory.get(target.shape, {}), unavailable)
        rows.append([target.shape, target.text, measured, on_cpu, verdict])
    return rows


def _verdict(target: Target, metas: dict, samples: dict, memory: dict, unavailable: dict) -> tuple[str, str, str]:
    """The measured value, the same on CPU time, and the verdict of one target."""
    missing = [reader for reader in (target.subject, target.against) if reader in unavailable]
    if missing:
        return "", "", f"n/a ({missing[0]}: {unavailable[missing[0]]})"
    if target.measure.endswith("memory"):
        return _memory_verdict(target, metas[target.shape], memory.get(target.subject))
    subject = samples.get(target.shape, {}).get(target.subject) or []
    if target.measure == "batches":
        other = samples.get(target.against, {}).get(target.subject) or []
    else:
        other = samples.get(target.shape, {}).get(target.against) or []
    if not _all_ok(subject) or (target.measure == "batches" and not _all_ok(other)):
        return "", "", f"FAIL ({target.subject} missing, failed or wrong)"
    if any(s is not None and not s["ok"] for s in other):
        return "", "", f"invalid ({target.against} returned wrong values)"
    value, on_cpu = (_ratio(target, subject, other, key) for key in ("seconds", "cpu"))
    if value is None:
        return "", "", "n/a"
    passed = value <= target.limit if target.measure in ("latency", "batches") else value >= target.limit
    return f"{value:.2f}", "" if on_cpu is None else f"{on_cpu:.2f}", "pass" if passed else "FAIL"


def _all_ok(rounds: list) -> bool:
    return bool(rounds) and all(s is not None and s["ok"] for s in rounds)


def _ratio(target: Target, subject: list, other: list, key: str) -> float | None:
    """Speed: how many times faster the subject was; latency and batches: its time over the other's."""
    ratios = speed_ratios(other, subject, key) if target.measure == "speed" else speed_ratios(subject, other, key)
    return statistics.median(ratios) if ratios else None


def _memory_verdict(target: Target, meta, mem: dict | None) -> tuple[str, str, str]:
    if not mem or not mem["ok"]:
        return "", "", f"FAIL ({target.subject} memory not measured, or wrong values)"
    if target.measure == "stream memory":
        allowed = 2 * meta.largest_batch_bytes + STREAM_ALLOWANCE
        text = f"{mem['gained'] / MIB:,.1f} MiB of {allowed / MIB:,.1f}"
        return text, "", "pass" if mem["gained"] <= allowed else "FAIL"
    size = mem.get("table_bytes") if target.measure == "table memory" else meta.result_bytes
    if not size:
        return "", "", "n/a (no table)"
    value = mem["gained"] / size
    return f"{value:.2f}", "", "pass" if value <= target.limit else "FAIL"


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
                     unavailable: dict, rounds: int, notes: list[str]) -> str:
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
        f"{rounds} interleaved rounds (every reader once per shape in each round, in the order "
        f"{', '.join(variants)}). Times: median and minimum "
        "over the rounds (for the one-row result: the p50 latency of each round's round trips); "
        "CPU: the reader process's user and system time per read, which other work on the machine "
        "hardly changes. "
        "Ratios: median over rounds of the per-round ratio, with the range in brackets; "
        "'speed vs A' is the reader's speed relative to A, 'D vs B' and 'D vs C' how many times "
        "faster D was than B and C; in 'ratios of the targets', 'vs X' is how many times faster the "
        "reader was than X, 'time / 1 batch' its time over its own time for the same values in one "
        "batch. Peak memory: bytes of resident memory gained per byte of the result's values, and per "
        "byte of the Arrow table returned (`nbytes`), measured in a fresh process per reader. Faults "
        "per MB of wire bytes (per round trip for the one-row result).",
        "",
        markdown_table(TABLE_HEAD, table_rows(metas, samples, memory, variants, unavailable)),
        "",
        "## Targets",
        "",
        "Verdicts use wall times (median of the per-round ratios); the same ratio on CPU times is "
        "shown beside them as a check that is less sensitive to other work on the machine.",
        "",
        markdown_table(["shape", "target", "measured", "same on CPU time", "verdict"],
                       target_rows(metas, samples, memory, variants, unavailable)),
        "",
    ]
    parts += ["Where D spends its time, from profiles of `bench/profile_query.py`: `bench/PROFILE.md`.", ""]
    if notes:
        parts += ["## Notes", "", *[f"- {note}" for note in notes], ""]
    return "\n".join(parts)
