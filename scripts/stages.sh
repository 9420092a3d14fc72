# Sourced by scripts/test: the run's stages and its closing line. `stage KIND TITLE COMMAND...`
# runs one stage under a heading (its output also in $LOGS), reads its counts by KIND (build,
# ctest or pytest) and adds them to the totals; `summary` prints the closing line, "N passed,
# N failed, N skipped in Ts (every stage's counts and time)", and fails when anything failed or no
# test ran. The caller sets LOGS (the folder of the logs) and STAGES (how many there are).
stage_number=0 passed=0 failed=0 skipped=0 failures=0
parts=()
started=$(date +%s.%N)

seconds_since() { awk -v start="$1" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - start }'; }

count() {  # count WORD LINE: the number before WORD in a pytest closing line (0 when absent)
  local found
  found=$(grep -oE "[0-9]+ $1" <<<"$2" | head -n 1 | cut -d' ' -f1 || true)
  echo "${found:-0}"
}

tally() {  # tally KIND LOG TITLE TIME STATUS: adds the stage's counts to the totals and the summary
  local kind=$1 log=$2 title=$3 time=$4 status=$5 line ok=0 bad=0 skip=0
  case $kind in
    ctest)  # "100% tests passed out of 269", or "95% tests passed, 2 tests failed out of 42"
      line=$(grep -E "tests passed(, [0-9]+ tests? failed)? out of [0-9]+" "$log" | tail -n 1 || true)
      if [ -n "$line" ]; then
        bad=$(grep -oE "[0-9]+ tests? failed" <<<"$line" | cut -d' ' -f1 || true)
        bad=${bad:-0}
        # A skipped test counts among those passed; it is listed after the line as "(Skipped)".
        skip=$(grep -cE "^[[:space:]]*[0-9]+ - .*\(Skipped\)$" "$log" || true)
        ok=$(($(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line") - bad - skip))
      fi ;;
    pytest)
      line=$(grep -E "^(=+ )?[0-9]+ (passed|failed|errors?|skipped)" "$log" | tail -n 1 || true)
      ok=$(count passed "$line")
      bad=$(($(count failed "$line") + $(count error "$line")))
      skip=$(count skipped "$line") ;;
  esac
  # A stage that failed without a failing test (a build, a crash) counts as one failure.
  if [ "$status" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  passed=$((passed + ok)) failed=$((failed + bad)) skipped=$((skipped + skip))
  local counts="$ok of $((ok + bad))"
  if [ "$kind" = build ]; then
    counts=$([ "$status" -eq 0 ] || echo "FAILED")
  elif [ "$skip" -gt 0 ]; then
    counts+=", $skip skipped"
  fi
  parts+=("$title ${counts:+$counts, }${time}s")
}

summary() {  # the closing line; exits 1 when anything failed or no test ran
  local IFS=";"
  local stages="${parts[*]}"
  echo
  echo "$passed passed, $failed failed, $skipped skipped in $(seconds_since "$started")s (${stages//;/; })"
  ((failures == 0 && failed == 0 && passed > 0))
}

stage() {  # stage KIND TITLE COMMAND...: KIND (build, ctest or pytest) tells how to read its counts
  local kind=$1 title=$2 log status=0 start
  shift 2
  stage_number=$((stage_number + 1))
  log=$LOGS/$stage_number-${title// /-}.log
  echo
  echo "=== [$stage_number/$STAGES] $title ==="
  start=$(date +%s.%N)
  "$@" 2>&1 | tee "$log" || status=$?
  tally "$kind" "$log" "$title" "$(seconds_since "$start")" "$status"
  if ((status)); then
    failures=$((failures + 1))
    echo "=== $title failed (exit code $status; its output: $log) ==="
    if [ "$kind" = build ]; then
      summary || exit 1
    fi
  fi
}
