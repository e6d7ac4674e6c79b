#!/usr/bin/env bash
# End to end on a real one-node Slurm cluster that this test starts itself (munge, slurmctld
# and slurmd on free local ports, everything in a temporary directory) and stops again when
# it ends, also on failure or timeout:
#   1. a 12-frame cache converted to VDB in 4 array tasks, every output read back;
#   2. a task killed in the middle of its chunk, then the same command again: only the
#      missing frames are converted;
#   3. a damaged source frame: its task fails with exit code 2 and the script names the chunk.
#
#   slurm_cluster_test.sh NEXCONVERT NEXSAMPLE SOURCE_DIR
#
# Exit code 77 (skipped) when the Slurm or munge programs are missing or the test does not
# run as root.
set -uo pipefail
[ $# -eq 3 ] || { echo "usage: $0 NEXCONVERT NEXSAMPLE SOURCE_DIR" >&2; exit 2; }
absolute() { (cd "$(dirname "$1")" && echo "$PWD/$(basename "$1")"); }
nexconvert=$(absolute "$1") nexsample=$(absolute "$2") source_dir=$(cd "$3" && pwd)
farm=$source_dir/scripts/farm/slurm-convert.sh

skip() { echo "SKIPPED: the Slurm cluster test $*"; exit 77; }
for program in munged slurmctld slurmd sbatch squeue scancel sinfo; do
  command -v "$program" >/dev/null || skip "needs $program (Debian packages slurm-wlm and munge)"
done
[ "$(id -u)" -eq 0 ] || skip "runs its private daemons as root"
command -v python3 >/dev/null || skip "needs python3"

tmp=$(mktemp -d /tmp/nexfarm.XXXXXX) || exit 1
conf=$tmp/slurm.conf
# Every process this test starts (daemons, job steps, tasks) carries this variable, so the
# clean-up can find and end exactly those.
tag="NEX_FARM_TEST_TAG=$tmp"
watchdog=""
failures=0

log() { echo "-- [${SECONDS}s] $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Stops the daemons named by their pid files: TERM, up to 10 s to end, then KILL.
stop_pidfiles() {
  local file pid pids=()
  for file in "$@"; do
    pid=$(cat "$file" 2>/dev/null) || continue
    [[ $pid =~ ^[0-9]+$ ]] && kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  local until=$((SECONDS + 10))
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < until)); do sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null
  done
}

cleanup() {
  set +e
  trap - EXIT INT TERM
  [ -n "$watchdog" ] && kill "$watchdog" 2>/dev/null && wait "$watchdog" 2>/dev/null
  if [ -f "$conf" ] && [ -f "$tmp/run/slurmctld.pid" ]; then
    SLURM_CONF=$conf timeout 5 scancel --user=root 2>/dev/null
    local until=$((SECONDS + 15))
    while ((SECONDS < until)); do
      [ -z "$(SLURM_CONF=$conf timeout 2 squeue --noheader 2>/dev/null)" ] && break
      sleep 0.5
    done
  fi
  if ((failures)); then
    for f in "$tmp"/log/*.log; do echo "== $f (last lines)"; tail -n 15 "$f"; done
  fi
  stop_pidfiles "$tmp/run/slurmd.pid" "$tmp/run/slurmctld.pid"
  stop_pidfiles "$tmp/munge/munged.pid"
  # Anything of ours still alive (a job step orphaned by a killed daemon) ends here.
  for environ in $(grep -lszxF -- "$tag" /proc/[0-9]*/environ); do
    pid=${environ#/proc/}
    kill -KILL "${pid%/environ}" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "FAILED: interrupted or out of time"; failures=$((failures + 1)); exit 1' INT TERM
# The whole test is bounded well below CTest's own timeout, so the clean-up always runs.
# Its sleep ends with it, and it holds no output pipe that CTest would wait for.
(
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  sleep "${NEX_FARM_TEST_LIMIT:-240}" & sleeper=$!
  wait "$sleeper" && kill -TERM $$
) >/dev/null 2>&1 &
watchdog=$!

# Runs a command for at most $1 seconds, in the background so that the watchdog's signal
# is handled at once (bash runs traps only between foreground commands).
bounded() {
  local limit=$1; shift
  env "$tag" timeout "$limit" "$@" <&0 &
  wait $!
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1; shift
  local until=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.3
  done
}

# ---- Bad arguments are refused before anything is submitted
for args in "a b 1 12 0" "a b 1 12 x" "a b 12 1 4" "a b 1 12" "a b 1.5 12 4"; do
  # shellcheck disable=SC2086 # the words are the arguments
  NEXCONVERT=$nexconvert bounded 20 "$farm" $args >/dev/null 2>&1; code=$?
  [ $code -eq 2 ] || fail "slurm-convert.sh $args exited with $code, not 2"
done

# ---- The cluster
# munged wants its key in a private folder and its socket in one everybody may enter.
mkdir -p "$tmp"/{munge,key,state,spool,run,log,work} && chmod 700 "$tmp/key" && chmod 755 "$tmp" "$tmp/munge" || exit 1
head -c 1024 /dev/urandom >"$tmp/key/munge.key" && chmod 400 "$tmp/key/munge.key" || exit 1
read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("", 0))
print(*[x.getsockname()[1] for x in s])')
node=$(hostname -s)
cat >"$conf" <<CONF
ClusterName=nexfarmtest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$tmp/munge/sock
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
MpiDefault=none
MinJobAge=2
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=512 State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$conf

log "starting munged, slurmctld and slurmd (ports $ctld_port, $slurmd_port) in $tmp"
env "$tag" munged --key-file="$tmp/key/munge.key" --socket="$tmp/munge/sock" \
  --pid-file="$tmp/munge/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/key/seed" \
  || { fail "munged did not start"; exit 1; }
env "$tag" slurmctld -f "$conf" || { fail "slurmctld did not start"; exit 1; }
env "$tag" slurmd -f "$conf" || { fail "slurmd did not start"; exit 1; }
node_idle() { [ "$(timeout 5 sinfo --noheader --nodes="$node" --format=%T 2>/dev/null)" = idle ]; }
wait_for 60 node_idle || { fail "the node did not become idle: $(sinfo 2>&1)"; exit 1; }

# ---- The cache: 12 small frames; destinations in a folder whose name has a space, so the
# names have to reach nexconvert as they are.
cd "$tmp/work" || exit 1
bounded 60 "$nexsample" cache 12 16 12 20 200 >/dev/null || { fail "nexsample"; exit 1; }
mkdir -p "out put"
src='cache/fire_####.nex' dst='out put/fire_####.vdb'
frame() { printf '%s/fire_%04d.%s' "$1" "$2" "$3"; }

convert_on_cluster() {
  bounded 120 env NEXCONVERT="$nexconvert" NEX_FARM_POLL=0.5 NEX_FARM_LOG_DIR=logs \
    "$farm" "$src" "$dst" 1 12 4 >run.out 2>run.err
}
# Inode and nanosecond modification time of every output: an unchanged stamp means the
# file was not written again.
stamps() { for i in $(seq 12); do stat -c "$i %i %.9Y" "$(frame "out put" "$i" vdb)" 2>/dev/null || echo "$i none"; done; }
# OpenVDB's own tools read every output: vdb_print walks every grid (point grids too), the
# Python module decodes the values of every float grid.
read_back() {
  bounded 120 /usr/bin/python3 - "$@" <<'PY'
import subprocess
import sys

import numpy
import pyopenvdb as vdb

bad = 0
for path in sys.argv[1:]:
    try:
        listing = subprocess.run(["vdb_print", "-l", path], capture_output=True, text=True, timeout=60)
        if listing.returncode != 0 or "ERROR" in listing.stdout + listing.stderr:
            raise RuntimeError("vdb_print: " + listing.stderr.strip())
        names = [l.split(":", 1)[1].strip() for l in listing.stdout.splitlines() if l.startswith("Name:")]
        types = [l.split(":", 1)[1].strip() for l in listing.stdout.splitlines() if l.strip().startswith("Type:")]
        if len(names) != len(types) or "Tree_float_5_4_3" not in types or not any("ptdata" in t for t in types):
            raise RuntimeError("expected float grids and a point grid, found %s" % list(zip(names, types)))
        for name, kind in zip(names, types):
            if kind != "Tree_float_5_4_3":
                continue
            grid = vdb.read(path, name)
            (x0, y0, z0), (x1, y1, z1) = grid.evalActiveVoxelBoundingBox()
            values = numpy.zeros((x1 - x0 + 1, y1 - y0 + 1, z1 - z0 + 1), dtype=numpy.float32)
            grid.copyToArray(values, ijk=(x0, y0, z0))
            if grid.activeVoxelCount() != values.size or not numpy.isfinite(values).all():
                raise RuntimeError("grid %s is not whole" % name)
    except Exception as e:
        print("unreadable", path, e)
        bad += 1
sys.exit(1 if bad else 0)
PY
}

# ---- 1. The whole range in four tasks
log "converting 12 frames in 4 array tasks"
convert_on_cluster; code=$?
[ $code -eq 0 ] || fail "the first run exited with $code: $(cat run.out run.err)"
grep -q "All 4 chunks converted frames 1..12." run.out || fail "no success line: $(cat run.out)"
outputs=()
for i in $(seq 12); do outputs+=("$(frame "out put" "$i" vdb)"); done
read_back "${outputs[@]}" || fail "an output does not read back"
for t in 1 2 3; do
  [ "$(grep -c '^Converting' "logs/chunk-$t.log")" -eq 3 ] || fail "chunk $t did not convert 3 frames: $(cat "logs/chunk-$t.log")"
  grep -q '| 3/3$' "logs/chunk-$t.log" || fail "chunk $t's counter does not count within the chunk"
done
grep -q "Converting cache/fire_0010.nex to out put/fire_0010.vdb" logs/chunk-4.log || fail "chunk 4 is not frames 10..12"

# ---- 2. A task killed half-way through its chunk (frames 4..6): frame 5 is a pipe that
# blocks its reader, so the task is stopped after frame 4 and before 5 and 6.
log "killing a task in the middle of its chunk"
rm -f "$(frame "out put" 4 vdb)" "$(frame "out put" 5 vdb)" "$(frame "out put" 6 vdb)"
mv "$(frame cache 5 nex)" saved_0005.nex && mkfifo "$(frame cache 5 nex)" || exit 1
convert_on_cluster & runner=$!
if wait_for 60 test -f "$(frame "out put" 4 vdb)" && wait_for 20 grep -q "fire_0005.nex to" logs/chunk-2.log; then
  job=$(sed -n 's/^Submitted job array \([0-9]*\):.*/\1/p' run.out)
  [ -n "$job" ] || fail "no job id in: $(cat run.out)"
  scancel "${job}_2" || fail "scancel ${job}_2"
else
  fail "the task did not reach frame 5: $(cat logs/chunk-2.log 2>&1)"
  scancel --user=root
fi
wait "$runner"; code=$?
[ $code -eq 1 ] || fail "a killed chunk must fail the run (exit $code)"
grep -q "Chunk 2/4 failed: the task ended without finishing" run.err || fail "chunk 2 not named: $(cat run.err)"
[ "$(grep -c '^Chunk' run.err)" -eq 1 ] || fail "other chunks reported as failed: $(cat run.err)"
[ ! -e "$(frame "out put" 5 vdb)" ] && [ ! -e "$(frame "out put" 6 vdb)" ] || fail "frames 5, 6 written by a killed task"
before=$(stamps)

rm -f "$(frame cache 5 nex)" && mv saved_0005.nex "$(frame cache 5 nex)" || exit 1
log "submitting the same array again"
convert_on_cluster; code=$?
[ $code -eq 0 ] || fail "the resubmitted run exited with $code: $(cat run.out run.err)"
after=$(stamps)
changed=$(diff <(echo "$before") <(echo "$after") | sed -n 's/^> \([0-9]*\) .*/\1/p' | tr '\n' ' ')
[ "$changed" = "5 6 " ] || fail "the second run wrote frames '$changed' instead of '5 6 '"
read_back "${outputs[@]}" || fail "an output does not read back after the resubmission"
[ "$(cat logs/chunk-*.log | grep -c '^Converting')" -eq 2 ] || fail "converted more than frames 5 and 6: $(cat logs/chunk-*.log)"
[ "$(cat logs/chunk-*.log | grep -c '^Keeping')" -eq 10 ] || fail "expected 10 kept frames: $(cat logs/chunk-*.log)"

# ---- 3. A damaged source frame in chunk 3 (frames 7..9)
log "converting with a damaged source frame"
damaged=$(frame cache 8 nex)
head -c "$(($(stat -c %s "$damaged") / 2))" "$damaged" >damaged.tmp && mv damaged.tmp "$damaged" || exit 1
before=$(stamps)
convert_on_cluster; code=$?
[ $code -eq 1 ] || fail "a damaged frame must fail the run (exit $code)"
grep -q "Chunk 3/4 failed with exit code 2" run.err || fail "chunk 3 not named with exit code 2: $(cat run.err)"
[ "$(grep -c '^Chunk' run.err)" -eq 1 ] || fail "other chunks reported as failed: $(cat run.err)"
grep -q "Unable to load source cache" logs/chunk-3.log || fail "no reason in chunk 3's log: $(cat logs/chunk-3.log)"
[ "$before" = "$(stamps)" ] || fail "outputs changed although nothing new converted"

if ((failures)); then
  echo "FAILED: $failures check(s)"
  exit 1
fi
echo "PASSED: conversion on a one-node Slurm cluster in ${SECONDS}s"
