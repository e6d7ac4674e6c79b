#!/usr/bin/env bash
# A real conversion as users run it, against OpenVDB's write alone of the same grids, in the
# same run: a 3-frame sample cache per size (9 grid channels, 800k particles) converted to
# VDB by one nexconvert process, then every output file read back and written again by
# OpenVDB alone (bench/vdb/VdbWriteAlone.cc).
#
#   bench/vdb/real_run.sh [SIZE ...] [-- NEXCONVERT OPTIONS]    (sizes default: 192 256)
#
# Prints per size: seconds per frame of nexconvert (whole process / frames) and of the
# write alone, their ratio, peak memory (maximum resident set) of nexconvert, the in-memory
# size of the largest frame's output grids and the ratio of the two, bytes per voxel, and
# the output size. Set BUILD to use another build folder (default build/bench). The machine's
# speed drifts: each size is run REPEAT times (default 3), conversion and write alone in turn,
# and the medians are printed (peak memory: the largest).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sizes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sizes+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(192 256)
build=${BUILD:-$root/build/bench}
if [ -z "${BUILD:-}" ]; then
  "$root/scripts/setup.sh" bench >&2
fi
frames=3
particles=800000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%-6s %10s %10s %7s %9s %9s %6s %9s %9s %s\n' size conv_s/fr write_s/fr ratio peak_MB grids_MB peak/g B/voxel out_MB options
for n in "${sizes[@]}"; do
  rm -rf "$work/src" "$work/out"
  "$build/tools/nexsample" "$work/src" "$frames" "$n" "$n" "$n" "$particles" >/dev/null
  repeat=${REPEAT:-3}
  : >"$work/walls.txt"
  : >"$work/peaks.txt"
  : >"$work/alone.txt"
  for ((r = 0; r < repeat; r++)); do
    /usr/bin/time -v "$build/converter/nexconvert" -silent -srcfile "$work/src/fire_####.nex" \
      -dstfile "$work/out/fire_####.vdb" -start 1 -end "$frames" "${options[@]}" 2>"$work/time.txt" >/dev/null
    awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s}' \
      "$work/time.txt" >>"$work/walls.txt"
    awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt" >>"$work/peaks.txt"
    # One line per run: the sum over the frames of the write alone.
    "$build/bench/vdb/vdb_write_alone" "$work"/out/*.vdb | awk '{ w += $2; if ($3 > g) g = $3 } END { print w, g }' >>"$work/alone.txt"
  done
  median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  wall=$(median <"$work/walls.txt")
  peak_kb=$(sort -g "$work/peaks.txt" | tail -1)
  write_sum=$(cut -d' ' -f1 "$work/alone.txt" | median)
  grids=$(cut -d' ' -f2 "$work/alone.txt" | sort -g | tail -1)
  out_bytes=$(cat "$work"/out/*.vdb | wc -c)
  awk -v n="$n" -v f="$frames" -v wall="$wall" -v w="$write_sum" -v g="$grids" -v peak="$peak_kb" -v out="$out_bytes" \
    -v opts="${options[*]}" 'BEGIN {
      conv = wall / f; write = w / f; voxels = n * n * n
      printf "%-6s %10.3f %10.3f %7.2f %9.0f %9.0f %6.2f %9.1f %9.1f %s\n", n "^3", conv, write, conv / write,
        peak / 1024, g / 1048576, peak * 1024 / g, peak * 1024 / voxels, out / f / 1048576, opts
    }'
done
