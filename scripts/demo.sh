#!/usr/bin/env bash
# What ./run.sh does without arguments: makes the sample smoke-and-fire cache on first use,
# converts it to VDB and shows what was written.
#   scripts/demo.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=$1
samples="$root/samples/fire"
out="$root/out/sample"
if [ ! -f "$samples/fire_0010.nex" ]; then
  echo "Making the sample cache (first run only)..."
  "$bin/tools/nexsample" "$samples" 10
fi
"$bin/converter/nexconvert" -srcfile "$samples/fire_####.nex" -dstfile "$out/fire_####.vdb" -start 1 -end 10
echo
echo "Source: $samples/fire_####.nex (frames 1 to 10)"
echo "Output: $out/fire_####.vdb"
if command -v vdb_print >/dev/null 2>&1 && [ -f "$out/fire_0010.vdb" ]; then
  echo
  echo "Grids of the last frame (vdb_print):"
  vdb_print "$out/fire_0010.vdb"
fi
echo
echo "Inspect a source frame with: $bin/tools/nexinfo $samples/fire_0001.nex"
