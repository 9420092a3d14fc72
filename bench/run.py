#!/usr/bin/env python3
"""Side-by-side benchmark of result readers: raw sockets, pyarrow, pure Python and the native client.

Usage: python3 bench/run.py [--quick] [--rounds N] [--shapes a,b] [--readers A,D,E] [--commit REV]
Installs what it needs (bench/setup), builds the module in build/bench (Release) and the C raw
reader beside it, serves pre-encoded responses from the reference server's own process, runs the
readers in interleaved rounds, prints the results table and writes it to bench/RESULTS.md (not for
--quick runs unless --write is given).
"""

import argparse
import io
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tarfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
BUILD = os.path.join(ROOT, "build", "bench")
STREAMED_FILE = os.path.join(BUILD, "streamed_response.bin")
WORKER_START_SECONDS = 120
SAMPLE_SECONDS = 300


def main() -> int:
    args = parse_args()
    if not args.no_setup:
        subprocess.run([os.path.join(BENCH, "setup")], check=True)
    if args.commit:
        module_dir, build_note = build_commit(args.commit)
    else:
        module_dir = os.path.abspath(args.module_dir or os.path.join(BUILD, "pymodule"))
        build_note = None if args.no_build or args.module_dir else build_module(ROOT, BUILD)
    # The reference server's process imports the package too, and the bench's own modules to
    # unpickle the streamed shape's file map, and so needs the same paths.
    paths = [module_dir, os.path.join(ROOT, "python"), BENCH]
    sys.path[:0] = paths
    os.environ["PYTHONPATH"] = os.pathsep.join(paths + [p for p in [os.environ.get("PYTHONPATH")] if p])

    import report
    from korvelproto.testing import ReferenceServer
    from readers import NATIVE_READER_LIBRARY
    from variants import VARIANTS, runs_shape

    notes = [note for note in [build_note, build_native_reader(NATIVE_READER_LIBRARY)] if note]
    load_at_start = os.getloadavg()[0]
    if args.module_dir:
        notes.append(f"native module taken from {args.module_dir}")
    scale = args.scale or (0.1 if args.quick else 1.0)
    rounds = args.rounds or (3 if args.quick else 7)
    trips = args.trips or (300 if args.quick else 2000)
    unknown = set(args.readers or []) - set(VARIANTS)
    if unknown:
        raise SystemExit(f"unknown readers {sorted(unknown)}; known: {','.join(VARIANTS)}")
    variants = [v for v in VARIANTS if args.readers is None or v in args.readers]

    log(f"generating and encoding the shapes (scale {scale})")
    with ReferenceServer(call_timeout=300) as server:
        metas = register_shapes(server, scale, args.shapes, "E-stream" in variants, notes)
        # A and A-native hold a whole response; the streamed one is read only through a stream.
        buffer_bytes = max((meta.wire_bytes for meta in metas.values() if not meta.streamed), default=0)
        context = multiprocessing.get_context("spawn")
        start = lambda variant: Worker(context, variant, server.port, metas, buffer_bytes)  # noqa: E731

        workers, unavailable = {}, {}
        for variant in variants:
            try:
                workers[variant] = start(variant)
            except ReaderUnavailableError as reason:
                unavailable[variant] = str(reason)
                log(f"reader {variant} is n/a: {reason}")
            except WorkerError as error:
                notes.append(f"reader {variant} did not start: {error.summary()}")
                log(notes[-1])

        def run_once(variant: str, name: str, trip_count: int):
            meta = metas[name]
            if meta.latency:
                return workers[variant].call("latency", name, trip_count)
            return workers[variant].call("sample", name)

        samples = {name: {v: [] for v in variants if v in workers and runs_shape(v, meta)}
                   for name, meta in metas.items()}
        log("warm-up round (not counted)")
        for name in metas:
            for variant in list(samples[name]):
                if variant not in workers:
                    continue
                try:
                    outcome = run_once(variant, name, max(10, trips // 10))
                    if not outcome["ok"]:
                        notes.append(f"reader {variant} returned wrong values for {name} in the warm-up")
                        log(notes[-1])
                except WorkerError as error:
                    notes.append(f"reader {variant} failed on {name}: {error.summary()}")
                    log(notes[-1])
                    if error.dead:
                        workers.pop(variant).stop()

        for round_index in range(rounds):
            log(f"round {round_index + 1}/{rounds}")
            for name in metas:
                for variant in samples[name]:
                    outcome = None
                    if variant in workers:
                        try:
                            outcome = run_once(variant, name, trips)
                        except WorkerError as error:
                            log(f"  {variant} {name}: {error.summary()}")
                            if error.dead:
                                workers.pop(variant).stop()
                    samples[name][variant].append(outcome)

        resident = {}
        for variant, worker in workers.items():
            resident[variant] = worker.call("rss")["rss"]
            worker.stop()
        notes.append("resident memory of the long-lived reader processes after all rounds: "
                     + ", ".join(f"{v} {rss / 2**20:,.0f} MiB" for v, rss in resident.items()))

        memory = measure_memory(metas, [v for v in variants if v not in unavailable], start, notes)

    notes.append(f"load average (1 min) {load_at_start:.1f} at the start and {os.getloadavg()[0]:.1f} at the end "
                 f"on {os.cpu_count()} cores: other work shared the machine, so compare readers within a round")
    args_text = "python3 bench/run.py" + (" " + " ".join(sys.argv[1:]) if sys.argv[1:] else "")
    text = report.results_markdown(args_text, metas, samples, memory, variants, unavailable, rounds, notes)
    print(text)
    raw = {"metas": {name: meta.__dict__ for name, meta in metas.items()}, "samples": samples,
           "memory": memory, "unavailable": unavailable, "notes": notes}
    os.makedirs(BUILD, exist_ok=True)
    with open(os.path.join(BUILD, "results.json"), "w") as handle:
        json.dump(raw, handle, indent=1, default=str)
    if args.write or not (args.quick or args.scale or args.shapes or args.rounds or args.readers):
        path = os.path.join(BENCH, "RESULTS.md")
        # Read before the file is opened for writing, which empties it.
        analysis = kept_analysis(path)
        with open(path, "w") as handle:
            handle.write(text + analysis)
        log("wrote bench/RESULTS.md")
    return 0


ANALYSIS_HEADING = "## Analysis"


def kept_analysis(path: str) -> str:
    """The hand-written part of RESULTS.md (from its analysis heading on), kept across runs."""
    try:
        with open(path) as handle:
            old = handle.read()
    except FileNotFoundError:
        return ""
    start = old.find("\n" + ANALYSIS_HEADING)
    return "" if start < 0 else old[start:]


def register_shapes(server, scale: float, names: list[str] | None, streaming: bool, notes: list[str]) -> dict:
    """Encodes the shapes one by one, hands them to the server and returns their metadata.

    The streamed shape is written only when a stream reader runs and the client has ``stream``.
    """
    import korvelproto
    from shapes import build_shapes, register
    from streamed import NAME as STREAMED, register_streamed

    metas = {}
    others = None if names is None else [name for name in names if name != STREAMED]
    for shape in build_shapes(scale, others) if others != [] else []:
        metas[shape.name] = register(shape, server)
        log_shape(metas[shape.name])
        del shape
    if (names is None or STREAMED in names) and streaming:
        if hasattr(korvelproto.Client, "stream"):
            metas[STREAMED] = register_streamed(scale, server, STREAMED_FILE)
            log_shape(metas[STREAMED])
        else:
            notes.append(f"the {STREAMED} shape was not built: korvelproto.Client has no stream method yet")
    if names and not metas:
        raise SystemExit(f"none of the shapes {names} was built")
    return metas


def log_shape(meta) -> None:
    log(f"  {meta.name}: {meta.wire_bytes / 1e6:,.1f} MB on the wire, {meta.packets:,} packets, "
        f"{meta.batches} batch{'es' if meta.batches > 1 else ''}")


def measure_memory(metas, variants, start, notes) -> dict:
    """Peak memory per reader and shape, each in a fresh process after a warm-up round trip."""
    from variants import runs_shape

    log("peak memory, one fresh process per reader and shape")
    memory: dict = {}
    warm_up = next((name for name, meta in metas.items() if meta.latency), None)
    for name, meta in metas.items():
        if meta.latency:
            continue
        for variant in variants:
            if not runs_shape(variant, meta):
                continue
            try:
                worker = start(variant)
            except WorkerError:
                continue
            try:
                if warm_up is not None:
                    worker.call("latency", warm_up, 3)
                memory.setdefault(name, {})[variant] = worker.call("memory", name)
            except WorkerError as error:
                notes.append(f"memory of {variant} on {name} not measured: {error.summary()}")
            finally:
                worker.stop()
    return memory


class WorkerError(Exception):
    def __init__(self, text: str, dead: bool) -> None:
        super().__init__(text)
        self.dead = dead

    def summary(self) -> str:
        lines = [line for line in str(self).strip().splitlines() if line.strip()]
        return lines[-1] if lines else "unknown failure"


class ReaderUnavailableError(WorkerError):
    """The reader cannot run here (an API or a build it needs is missing): n/a, not a failure."""


class Worker:
    """Controller side of one reader process."""

    def __init__(self, context, variant: str, port: int, metas: dict, buffer_bytes: int) -> None:
        from worker import worker_main

        self.variant = variant
        self._conn, child = context.Pipe()
        self._process = context.Process(target=worker_main, args=(child, variant, port, metas, buffer_bytes),
                                        daemon=True)
        self._process.start()
        child.close()
        self._answer(WORKER_START_SECONDS)

    def call(self, command: str, *args):
        self._conn.send((command, args))
        return self._answer(SAMPLE_SECONDS)

    def stop(self) -> None:
        if self._process.is_alive():
            try:
                self._conn.send(("stop", ()))
            except OSError:
                pass  # the process is already going away
            self._process.join(10)
        if self._process.is_alive():
            self._process.kill()
            self._process.join()
        self._conn.close()

    def _answer(self, timeout: float):
        try:
            if not self._conn.poll(timeout):
                self._process.kill()
                raise WorkerError(f"reader {self.variant} did not answer within {timeout} s", True)
            outcome, value = self._conn.recv()
        except (EOFError, OSError):
            self._process.join(5)
            raise WorkerError(f"reader {self.variant} exited (code {self._process.exitcode})", True)
        if outcome == "unavailable":
            self._process.join(5)
            raise ReaderUnavailableError(value, True)
        if outcome != "ok":
            raise WorkerError(value, not self._process.is_alive())
        return value


def build_module(source: str, build_dir: str) -> str | None:
    """Builds _korvelproto (Release) from ``source`` in ``build_dir``; returns a note when that fails."""
    configure = ["cmake", "-S", source, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DKORVEL_BUILD_TESTS=OFF", f"-DPython_EXECUTABLE={sys.executable}"]
    build = ["cmake", "--build", build_dir, "-j2", "--target", "_korvelproto"]
    configured = os.path.exists(os.path.join(build_dir, "CMakeCache.txt"))
    for command in ([] if configured else [configure]) + [build]:
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            log(done.stdout[-3000:] + done.stderr[-3000:])
            return "the native module did not build; reader D ran only if an earlier build was present"
    return None


def build_native_reader(library: str) -> str | None:
    """Compiles the C raw reader (A-native) when its source is newer; returns a note when that fails."""
    source = os.path.join(BENCH, "native_reader.c")
    if os.path.exists(library) and os.path.getmtime(library) >= os.path.getmtime(source):
        return None
    os.makedirs(os.path.dirname(library), exist_ok=True)
    compiler = os.environ.get("CC", "cc")
    done = subprocess.run([compiler, "-O2", "-Wall", "-shared", "-fPIC", "-o", library, source],
                          capture_output=True, text=True)
    if done.returncode != 0:
        log(done.stderr[-3000:])
        return "the C raw reader did not build; A-native is n/a"
    return None


def build_commit(revision: str) -> tuple[str, str]:
    """Builds the module of one commit from a clean export, untouched by uncommitted edits."""
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", revision], capture_output=True,
                            text=True, check=True).stdout.strip()
    source = os.path.join(BUILD + "-commit", "src")
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    archive = subprocess.run(["git", "-C", ROOT, "archive", "--format=tar", commit], capture_output=True,
                             check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(source)
    log(f"building the native module of commit {commit}")
    failure = build_module(source, os.path.join(BUILD + "-commit", "release"))
    note = failure or f"native module built from a clean export of commit {commit}"
    return os.path.join(BUILD + "-commit", "release", "pymodule"), note


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a tenth of the rows, 3 rounds, 300 trips")
    parser.add_argument("--scale", type=float, help="fraction of the full row counts (default 1, quick 0.1)")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 7, quick 3)")
    parser.add_argument("--trips", type=int, help="round trips per round for the one-row result")
    parser.add_argument("--shapes", type=lambda text: text.split(","), help="only these shapes")
    parser.add_argument("--readers", type=lambda text: text.split(","),
                        help="comma-separated readers to run, e.g. A,D,E,E-stream (default all)")
    parser.add_argument("--write", action="store_true", help="write bench/RESULTS.md even for partial runs")
    parser.add_argument("--no-build", action="store_true", help="use the module already in build/bench")
    parser.add_argument("--module-dir", help="use the _korvelproto module built in this folder (no build)")
    parser.add_argument("--commit", help="build and measure the module of this commit, from a clean export")
    parser.add_argument("--no-setup", action="store_true", help="skip the package check of bench/setup")
    return parser.parse_args()


def log(text: str) -> None:
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


if __name__ == "__main__":
    sys.exit(main())
