#!/usr/bin/env bash
# Peak memory of nexconvert converting the large benchmark frame (nex to VDB), next to the
# size of its decoded channels.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
"$root/scripts/setup.sh" bench >&2
build="$root/build/bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/vdb/bench_vdb" --write-nex "$work/big.nex"
/usr/bin/time -v "$build/converter/nexconvert" -silent -srcfile "$work/big.nex" -dstfile "$work/big.vdb" \
  2> "$work/time.txt"
grep -E "Maximum resident set size|Elapsed \(wall clock\)" "$work/time.txt"
ls -l "$work/big.nex" "$work/big.vdb" | awk '{print $5, $9}'
