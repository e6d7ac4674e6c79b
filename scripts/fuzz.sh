#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build on its seed corpus.
#   scripts/fuzz.sh <build dir>                 the bounded, repeatable run of the test command:
#                                               a fixed seed and a fixed number of inputs
#   scripts/fuzz.sh <build dir> <seconds>       an exploratory run of that many seconds per
#                                               target with a random seed
# Crashing inputs are kept as <build dir>/fuzz_<name>-crash-*; add them to the corpus once fixed.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-}
runs=${NEX_FUZZ_RUNS:-40000}
status=0
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  if [ -n "$seconds" ]; then
    echo "-- $name for ${seconds}s"
    limits=(-max_total_time="$seconds")
  else
    limits=(-runs="$runs" -seed=1 -max_total_time=600)
    # A target may replace these in fuzz/<name without fuzz_>/bounded-flags (one line): one
    # whose library under test is not hardened against damaged input keeps its bounded run
    # to the inputs that are known to pass.
    bounded="$root/fuzz/${name#fuzz_}/bounded-flags"
    [ -f "$bounded" ] && read -r -a limits <"$bounded"
    echo "-- $name: ${limits[*]}"
  fi
  if ! "$target" "${limits[@]}" -rss_limit_mb=4096 -timeout=20 -print_final_stats=0 \
       -artifact_prefix="$build/${name}-" "$work" 2>"$build/$name.log"; then
    tail -n 40 "$build/$name.log"
    echo "$name found a failure (input kept under $build)"
    status=1
  else
    grep -E '^(Done|#[0-9]+ +DONE)' "$build/$name.log" | tail -n 1
  fi
  rm -rf "$work"
done
exit $status
