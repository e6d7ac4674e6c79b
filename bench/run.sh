#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) and runs them.
#   bench/run.sh                 every benchmark program
#   bench/run.sh bench_codec     only the named programs
# Extra Google Benchmark flags can be given in BENCH_FLAGS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" bench >&2
build="$root/build/bench/bench"
if [ $# -gt 0 ]; then
  programs=("$@")
else
  programs=()
  for p in $(find "$build" -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do programs+=("$(basename "$p")"); done
fi
for name in "${programs[@]}"; do
  exe=$(find "$build" -maxdepth 2 -type f -name "$name" | head -n 1)
  [ -n "$exe" ] || { echo "no benchmark program $name" >&2; exit 2; }
  echo "== $name"
  "$exe" ${BENCH_FLAGS:-}
done
