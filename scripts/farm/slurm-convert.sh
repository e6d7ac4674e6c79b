#!/usr/bin/env bash
# Converts the frames START..END of a cache on a Slurm cluster as one job array of TASKS
# tasks, waits for it, and names the chunks that failed.
#
#   scripts/farm/slurm-convert.sh SRC DST START END TASKS
#
# SRC and DST are nexconvert's -srcfile and -dstfile patterns; relative names are taken
# from the current directory, where the tasks run. Every task runs
#   nexconvert ... -chunk $SLURM_ARRAY_TASK_ID/TASKS -strict -skipexisting
#              -threads $SLURM_CPUS_PER_TASK
# so running the same command again after a failure converts only what is still missing.
# The part count is the TASKS given here rather than the array's own count, so a single
# task submitted again by hand (sbatch --array=3 ...) still converts its own part.
#
# Environment:
#   NEXCONVERT           the nexconvert program (default: nexconvert on PATH, else
#                        build/release/nexconvert of this checkout)
#   NEX_FARM_CPUS        CPUs per task (default 1)
#   NEX_FARM_LOG_DIR     task logs and exit codes (default ./slurm-convert-logs)
#   NEX_FARM_POLL        seconds between queue checks while waiting (default 5)
#   SBATCH_PARTITION, SBATCH_ACCOUNT, ... are read by sbatch itself.
#
# Exit code: 0 when every chunk succeeded, 1 when any failed or could not be submitted,
# 2 for bad arguments.
set -uo pipefail

usage() {
  echo "usage: $0 SRC DST START END TASKS" >&2
  exit 2
}
[ $# -eq 5 ] || usage
src=$1 dst=$2 start=$3 end=$4 tasks=$5
int='^-?[0-9]+$'
[[ $start =~ $int && $end =~ $int ]] || { echo "START and END must be whole numbers" >&2; usage; }
[[ $tasks =~ ^[0-9]+$ ]] && ((10#$tasks >= 1)) || { echo "TASKS must be a whole number of at least 1" >&2; usage; }
tasks=$((10#$tasks))
((start <= end)) || { echo "START must not be after END" >&2; usage; }
cpus=${NEX_FARM_CPUS:-1}
[[ $cpus =~ ^[1-9][0-9]*$ ]] || { echo "NEX_FARM_CPUS must be a whole number of at least 1" >&2; usage; }
poll=${NEX_FARM_POLL:-5}
[[ $poll =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "NEX_FARM_POLL must be a number of seconds" >&2; usage; }

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
converter=${NEXCONVERT:-}
if [ -z "$converter" ]; then
  converter=$(command -v nexconvert || true)
  [ -n "$converter" ] || converter=$root/build/release/nexconvert
fi
[ -x "$converter" ] || { echo "nexconvert not found at '$converter' (set NEXCONVERT)" >&2; exit 1; }
converter=$(cd "$(dirname "$converter")" && pwd)/$(basename "$converter")

logs=${NEX_FARM_LOG_DIR:-slurm-convert-logs}
mkdir -p "$logs" || exit 1
logs=$(cd "$logs" && pwd)

# The task receives every value as its own argument (never pasted into a command line), so
# names with spaces or shell characters reach nexconvert unchanged. Its exit code is kept
# in a file: a task that is killed leaves none, and counts as failed.
task_script='#!/usr/bin/env bash
converter=$1 logs=$2 count=$3; shift 3
id=${SLURM_ARRAY_TASK_ID:?}
rm -f "$logs/chunk-$id.status"
"$converter" "$@" -chunk "$id/$count" -strict -skipexisting -threads "${SLURM_CPUS_PER_TASK:-1}"
code=$?
echo "$code" >"$logs/chunk-$id.status"
exit "$code"
'

for ((i = 1; i <= tasks; ++i)); do rm -f "$logs/chunk-$i.status"; done
printf '%s' "$task_script" >"$logs/task.sh" || exit 1
job=$(sbatch --parsable --job-name=nexconvert --array="1-$tasks" \
        --cpus-per-task="$cpus" --output="$logs/chunk-%a.log" \
        "$logs/task.sh" "$converter" "$logs" "$tasks" \
        -srcfile "$src" -dstfile "$dst" -start "$start" -end "$end")
if [ $? -ne 0 ] || [ -z "$job" ]; then
  echo "The job array could not be submitted." >&2
  exit 1
fi
job=${job%%;*}
echo "Submitted job array $job: frames $start..$end in $tasks chunks (logs in $logs)"

# Interrupting the wait cancels the array rather than leaving it behind.
trap 'scancel "$job" 2>/dev/null; echo "Cancelled job array $job." >&2; exit 1' INT TERM
while out=$(squeue --noheader --jobs="$job" --format=%i 2>/dev/null) && [ -n "$out" ]; do
  sleep "$poll"
done
trap - INT TERM

failed=()
for ((i = 1; i <= tasks; ++i)); do
  status=$(cat "$logs/chunk-$i.status" 2>/dev/null || true)
  if [ "$status" != 0 ]; then
    failed+=("$i")
    if [ -z "$status" ]; then
      echo "Chunk $i/$tasks failed: the task ended without finishing (killed or never started); see $logs/chunk-$i.log" >&2
    else
      echo "Chunk $i/$tasks failed with exit code $status; see $logs/chunk-$i.log" >&2
    fi
  fi
done
if ((${#failed[@]})); then
  echo "Failed chunks: ${failed[*]} of $tasks. Run the same command again to convert what is missing." >&2
  exit 1
fi
echo "All $tasks chunks converted frames $start..$end."
