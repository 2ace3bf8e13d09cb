#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, starting from its seed corpus, and turns
# each input that crashed a target (or made it leak or time out) into a regression case:
# copied into fuzz/regressions/<target>/, which a test of the ordinary build replays.
#   Usage: run.sh BUILD_DIR SECONDS TARGET...   (make fuzz-run FUZZ_SECONDS=60)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1 seconds=$2
shift 2
work=$(mktemp -d /tmp/scopegate-fuzz-XXXXXX)
trap 'rm -rf "$work"' EXIT
found=0
for target in "$@"; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  echo "== $target: ${seconds}s"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$target/artifacts/" \
    "$work/$target/corpus" "$top/fuzz/corpus/$target" >"$work/$target/log" 2>&1
  tail -n 12 "$work/$target/log" | grep -E '^(stat::number_of_executed_units|Done|==)' || true
  for artifact in "$work/$target/artifacts"/*; do
    [ -e "$artifact" ] || continue
    mkdir -p "$top/fuzz/regressions/$target"
    cp "$artifact" "$top/fuzz/regressions/$target/"
    echo "$target: $(basename "$artifact") kept in fuzz/regressions/$target/"
    found=1
  done
  if [ "$found" = 1 ]; then grep -m1 -A12 'ERROR\|==.*deadly' "$work/$target/log" || true; fi
done
if [ "$found" = 1 ]; then
  echo "crashing inputs were added to fuzz/regressions/: commit them with the fix"
  exit 1
fi
