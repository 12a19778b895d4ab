#!/usr/bin/env bash
# What zarvo_status costs on a long history: a history of RECORDS lines (a
# million by default: runs of 50 jobs, a start and an end each, one job in
# ten failing), read by the default report, by --failed and by --failed
# --tsv, each timed as a whole process with zarvo_timeit, the median of REPS
# runs, with the history in the page cache. Nothing passes or fails on a
# time; the figures are printed.
#
#   bench/status.sh [RECORDS] [REPS]
#
# Builds zarvo_status and zarvo_timeit in Release mode in build-bench/
# (ZARVO_BENCH_BUILD overrides) and works in a fresh directory under
# ${TMPDIR:-/tmp}.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${ZARVO_BENCH_BUILD:-$repo/build-bench}
records=${1:-1000000}
reps=${2:-11}

echo "== building (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target zarvo_status zarvo_timeit >/dev/null
status=$build/zarvo_status
timeit=$build/bench/zarvo_timeit

work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-status-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs of 50 jobs: a run start, 50 starts and ends, a run end; the commands
# are of a common length.
awk -v records="$records" 'BEGIN {
  n = 0; line = 0; pid = 1000
  while (n < records) {
    printf "2027-01-02T10:00:00.000Z\trun-start\t%d\t-\t-\tnode1\n", pid; n++
    for (j = 0; j < 50 && n < records; j++) {
      line++
      cmd = "./simulate --seed " line " --steps 100000 > run" line ".log 2>&1"
      printf "2027-01-02T10:00:01.000Z\tjob-start\t%d\t-\t-\t%s\n", line, cmd; n++
      if (n >= records) break
      printf "2027-01-02T10:00:02.000Z\tjob-end\t%d\t%s\t1.000\t%s\n", line, line % 10 == 0 ? "exit 1" : "exit 0", cmd; n++
    }
    if (n < records) { printf "2027-01-02T10:00:03.000Z\trun-end\t%d\texit 0\t3.000\tnode1\n", pid; n++ }
    pid++
  }
}' >"$work/zarvo_batch.history"
printf '**done\n' >"$work/zarvo_batch.lst"
size=$(stat -c %s "$work/zarvo_batch.history")
lines=$(wc -l <"$work/zarvo_batch.history")
echo "== a history of $lines records ($((size / 1024 / 1024)) MiB), $reps runs each"
cat "$work/zarvo_batch.history" >/dev/null

# median NAME ARGS...: times zarvo_status ARGS in the directory REPS times.
median() {
  local name=$1
  shift
  for _ in $(seq "$reps"); do
    (cd "$work" && "$timeit" "$status" "$@")
  done | sort -n | awk -v name="$name" -v reps="$reps" '
    { ns[NR] = $1; kib[NR] = $2; code[NR] = $3 }
    END {
      m = int((reps + 1) / 2)
      printf "%-28s median %7.1f ms (min %7.1f, max %7.1f), peak %6d KiB, status %d\n", name, ns[m] / 1e6, ns[1] / 1e6, ns[reps] / 1e6, kib[m], code[m]
    }'
}
median "zarvo_status" 
median "zarvo_status --failed" --failed
median "zarvo_status --failed --tsv" --failed --tsv
median "zarvo_status --failed --since" --failed --since 2027-01-02T10:00:00Z
