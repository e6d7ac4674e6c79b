#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a bounded time on its seed corpus.
#   scripts/fuzz.sh <build dir> [seconds per target, default 60]
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-${NEX_FUZZ_SECONDS:-60}}
status=0
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "-- $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=20 -print_final_stats=0 \
       -artifact_prefix="$build/${name}-" "$work" 2>"$build/$name.log"; then
    tail -n 40 "$build/$name.log"
    echo "$name found a failure (artifact under $build)"
    status=1
  else
    grep -E '^(Done|#[0-9]+ +DONE)' "$build/$name.log" | tail -n 1
  fi
  rm -rf "$work"
done
exit $status
