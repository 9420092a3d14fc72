"""scripts/test's stages and closing line (scripts/stages.sh), run by bash with stages that print
the closing lines of ctest and pytest: the line CI reads counts every stage, and the exit code
says whether anything failed."""

import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STAGES = ROOT / "scripts" / "stages.sh"


def run_stages(tmp_path: Path, *stages: tuple[str, str, str, int]) -> subprocess.CompletedProcess:
    """Runs ``(kind, title, printed, exit code)`` stages through stages.sh, then its summary."""
    lines = [f"set -euo pipefail; LOGS={tmp_path}; STAGES={len(stages)}; source {STAGES}"]
    for kind, title, printed, code in stages:
        lines.append(f"stage {kind} '{title}' bash -c 'printf \"%s\\n\" \"$0\"; exit {code}' '{printed}'")
    lines.append("summary")
    return subprocess.run(["bash", "-c", "\n".join(lines)], capture_output=True, text=True, timeout=60)


def closing(done: subprocess.CompletedProcess) -> str:
    return re.sub(r"\d+\.\ds", "Ts", done.stdout.splitlines()[-1])


@pytest.mark.skipif(not STAGES.exists(), reason="the scripts are not beside the tests")
@pytest.mark.parametrize("stages, line, code, ran", [
    ([("build", "build", "[1/1] Linking", 0), ("ctest", "C++", "100% tests passed out of 269", 0),
      ("pytest", "Python", "790 passed, 1 skipped in 50.20s", 0)],
     "1059 passed, 0 failed, 1 skipped in Ts (build Ts; C++ 269 of 269, Ts; Python 790 of 790, 1 skipped, Ts)", 0, 3),
    ([("ctest", "C++", "95% tests passed, 2 tests failed out of 42", 8),
      ("pytest", "Python", "3 failed, 787 passed, 1 error in 50.2s", 1)],
     "827 passed, 6 failed, 0 skipped in Ts (C++ 40 of 42, Ts; Python 787 of 791, Ts)", 1, 2),
    # A failed build ends the run: the stages after it do not run.
    ([("build", "build", "ninja: build stopped", 1), ("ctest", "C++", "100% tests passed out of 1", 0)],
     "0 passed, 1 failed, 0 skipped in Ts (build FAILED, Ts)", 1, 1),
    # No test at all is a failure too.
    ([("build", "build", "", 0)], "0 passed, 0 failed, 0 skipped in Ts (build Ts)", 1, 1),
], ids=["all passed", "tests failed", "build failed", "no test ran"])
def test_the_closing_line_counts_every_stage(tmp_path, stages, line, code, ran):
    done = run_stages(tmp_path, *stages)
    assert (closing(done), done.returncode) == (line, code), done.stdout + done.stderr
    headings = [text for text in done.stdout.splitlines() if text.startswith("=== [")]
    assert headings == [f"=== [{number}/{len(stages)}] {title} ===" for number, (_, title, _, _) in
                        enumerate(stages[:ran], start=1)]
