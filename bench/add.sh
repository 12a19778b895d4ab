#!/usr/bin/env bash
# What adding one line to a queue costs, side by side in one run with the
# add commands of the queues users compare this one with: zarvo_add into a
# queue no runner holds (it starts one, and returns once the runner's first
# pass is in place) and into one a runner holds (it starts nothing); nq into
# an empty queue directory and behind a job that still runs; tsp (Debian's
# task-spooler) with no server (the first call starts one) and to a server
# that runs a job. Each add is timed as a whole process with zarvo_timeit,
# the median of REPS adds, with its peak resident memory; with valgrind
# there, the instructions of one zarvo_add into a held queue (callgrind,
# the repeatable figure). Nothing passes or fails on a time; the figures are
# printed.
#
#   bench/add.sh [REPS]
#
# Builds zarvo_add, zarvo_executor and zarvo_timeit in Release mode in
# build-bench/ (ZARVO_BENCH_BUILD overrides) and works in fresh directories
# under ${TMPDIR:-/tmp}. nq and tsp are taken from PATH; a queue whose
# command is missing is left out, said so.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${ZARVO_BENCH_BUILD:-$repo/build-bench}
reps=${1:-51}

echo "== building (Release) in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZARVO_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target zarvo_add zarvo_executor zarvo_timeit >/dev/null
add=$build/zarvo_add
timeit=$build/bench/zarvo_timeit

work=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-add-bench-XXXXXX")
cleanup() {
  # Every job that waits on the FIFO gets its end of file and ends: the
  # held runner then runs what was added and ends too.
  [ -p "$work/held/release" ] && timeout 5 sh -c ': > "$1"' sh "$work/held/release" || true
  [ -n "${TS_SOCKET:-}" ] && { tsp -w >/dev/null 2>&1; tsp -K >/dev/null 2>&1; } || true
  [ -d "$work/held" ] && await_no_runner "$work/held"
  rm -rf "$work"
}
trap cleanup EXIT

# report NAME: the median, the range and the peak memory of the lines
# "<ns> <KiB> <status>" on standard input.
report() {
  sort -n | awk -v name="$1" '
    { ns[NR] = $1; kib[NR] = $2; code[NR] = $3 }
    END {
      m = int((NR + 1) / 2)
      printf "%-44s median %7.2f ms (min %6.2f, max %7.2f), peak %6d KiB, status %d\n", name, ns[m] / 1e6, ns[1] / 1e6, ns[NR] / 1e6, kib[m], code[m]
    }'
}

# Waits until no runner holds the queue in directory $1 (its lock file is
# gone), for at most 60 s.
await_no_runner() {
  for _ in $(seq 6000); do
    [ -e "$1/zarvo_batch.lock" ] || return 0
    sleep 0.01
  done
  echo "a runner in $1 did not end" >&2
  exit 1
}

echo "== $reps adds each"

# zarvo_add, no runner: each add starts one, which runs the line and ends
# before the next add.
free=$work/free
mkdir "$free"
for _ in $(seq "$reps"); do
  (cd "$free" && "$timeit" "$add" -c true)
  await_no_runner "$free"
done | report "zarvo_add, no runner (starts one)"

# zarvo_add, a runner holding the queue: its first job waits for the end
# of the run; the lines added pile up behind it.
held=$work/held
mkdir "$held"
mkfifo "$held/release"
printf '%s\n' 'read x < release' >"$held/zarvo_batch.lst"
(cd "$held" && exec setsid "$build/zarvo_executor" >/dev/null 2>&1 </dev/null) &
for _ in $(seq 6000); do
  [ -e "$held/zarvo_batch.lock" ] && break
  sleep 0.01
done
for _ in $(seq "$reps"); do
  (cd "$held" && "$timeit" "$add" -c true)
done | report "zarvo_add, a runner holding the queue"
if command -v valgrind >/dev/null; then
  instructions=$(cd "$held" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$add" -c true 2>&1 >/dev/null |
    sed -n 's/.*Collected : *//p')
  echo "zarvo_add, a runner holding the queue: $instructions instructions (callgrind)"
fi

if command -v nq >/dev/null; then
  # nq forks the job and returns; into an empty queue directory it runs at
  # once, behind a running job it waits for that one.
  export NQDIR=$work/nq
  mkdir "$NQDIR"
  for _ in $(seq "$reps"); do
    "$timeit" nq -q true
    # Each job ends before the next add, and its file goes: an empty queue
    # again.
    nq -w
    rm -f "$NQDIR"/,*
  done | report "nq, an empty queue"
  nq -q sh -c 'read x < '"$held"'/release' >/dev/null
  for _ in $(seq "$reps"); do
    "$timeit" nq -q true
  done | report "nq, behind a job that runs"
  unset NQDIR
else
  echo "nq: not installed, left out"
fi

if command -v tsp >/dev/null; then
  export TS_SOCKET=$work/ts.socket
  # No server: each first call starts one (tsp -K ends it again).
  for _ in $(seq "$reps"); do
    "$timeit" tsp true
    tsp -w >/dev/null 2>&1 || true
    tsp -K >/dev/null 2>&1 || true
  done | report "tsp, no server (starts one)"
  tsp sh -c 'read x < '"$held"'/release' >/dev/null
  for _ in $(seq "$reps"); do
    "$timeit" tsp true
  done | report "tsp, a server running a job"
else
  echo "tsp: not installed, left out"
fi
