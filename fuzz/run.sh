#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs every target for the given seconds,
# all at the same time, then prints executions and findings per target.
#
# Usage: fuzz/run.sh [seconds per target, default 60] [targets...]
# Work folders (grown corpora, logs, findings) are under build/fuzz-work/<target>/; a finding is a
# crash-/leak-/timeout-/oom- file there. Copy a finding to fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
shift || true
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=(fuzz_response_decoder fuzz_response_stream fuzz_decoder fuzz_request_texts fuzz_commit_hash
  fuzz_parameter_tokens)
BUILD=${FUZZ_BUILD:-build/fuzz}
WORK=${FUZZ_WORK:-build/fuzz-work}

command -v clang++ >/dev/null || { echo "run.sh: clang++ is needed (apt-get install clang)" >&2; exit 1; }
GEN=(); command -v ninja >/dev/null && GEN=(-G Ninja)
[ -f "$BUILD/CMakeCache.txt" ] || CC=clang CXX=clang++ cmake -S . -B "$BUILD" "${GEN[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_FUZZ=ON -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target "${TARGETS[@]}"

# Longest input per target, and the targets whose runs keep column values in the shared local
# memory between runs: libFuzzer would take that for a leak and scan the heap after every run, so
# leaks there are found by the scan at exit and by the sanitizer build's replay instead.
declare -A MAX_LEN=([fuzz_response_decoder]=16384 [fuzz_response_stream]=16384 [fuzz_decoder]=16384 [fuzz_request_texts]=1024 [fuzz_commit_hash]=256 [fuzz_parameter_tokens]=4096)
declare -A LEAKS=([fuzz_response_decoder]=0 [fuzz_response_stream]=0 [fuzz_decoder]=0 [fuzz_request_texts]=1 [fuzz_commit_hash]=1 [fuzz_parameter_tokens]=1)

for t in "${TARGETS[@]}"; do
  mkdir -p "$WORK/$t/corpus" "$WORK/$t/findings"
  # A finding stops libFuzzer; -fork keeps the target running past findings and stores each one.
  "$BUILD/fuzz/$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECONDS_PER_TARGET" -max_len="${MAX_LEN[$t]}" -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=256 -detect_leaks="${LEAKS[$t]}" \
    -dict=fuzz/korvel.dict -print_final_stats=1 -artifact_prefix="$WORK/$t/findings/" \
    "$WORK/$t/corpus" "fuzz/corpus/$t" >"$WORK/$t/log" 2>&1 &
done
wait

printf '%-22s %14s %9s %s\n' target executions findings "coverage (final)"
for t in "${TARGETS[@]}"; do
  execs=$(grep -oE '^#[0-9]+' "$WORK/$t/log" | tail -1 | tr -d '#')
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$WORK/$t/log" | tail -1)
  findings=$(find "$WORK/$t/findings" -type f | wc -l)
  printf '%-22s %14s %9s %s\n' "$t" "${execs:-?}" "$findings" "${cov:-?}"
done
