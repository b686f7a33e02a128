#!/usr/bin/env bash
# Runs the fuzz targets of a fuzzing build (make fuzz) for FUZZ_SECONDS each
# (default 20), starting from the corpus in tests/fuzz/corpus/<target>, and
# prints per target the runs, the coverage features reached and the crashes
# found. New inputs gather in BUILD_DIR/fuzz-corpus, findings in
# BUILD_DIR/fuzz-findings. Fails when a target found anything.
#   fuzz.sh BUILD_DIR [TARGET...]
set -euo pipefail

build="${1:?usage: fuzz.sh BUILD_DIR [TARGET...]}"
shift
seconds="${FUZZ_SECONDS:-20}"
root="$(cd "$(dirname "$0")/.." && pwd)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/tests/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

printf '%-16s %12s %10s %8s\n' target runs features crashes
found=0
for target in "${targets[@]}"; do
  work="$build/fuzz-corpus/$target"
  findings="$build/fuzz-findings/$target"
  log="$build/fuzz-logs/$target.log"
  rm -rf "$findings"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  args=(-max_total_time="$seconds" -timeout=5 -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "$root/tests/fuzz/dict/$target.dict" ]; then args+=(-dict="$root/tests/fuzz/dict/$target.dict"); fi
  "$build/tests/fuzz/fuzz_$target" "${args[@]}" "$work" "$root/tests/fuzz/corpus/$target" >"$log" 2>&1 || true

  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ -z "$runs" ]; then runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1); fi
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  crashes=$(find "$findings" -type f | wc -l)
  printf '%-16s %12s %10s %8s\n' "$target" "${runs:-?}" "${features:-?}" "$crashes"
  if [ "$crashes" -ne 0 ]; then
    found=1
    find "$findings" -type f | sed 's/^/  finding: /'
    echo "  log: $log"
  fi
done
exit "$found"
