#!/usr/bin/env bash
# Lines appended from outside while the runner works: how many are lost.
#
#   bench/appends.sh [WORK_DIR]
#
# Builds the runner in WORK_DIR (default: a fresh folder under
# ${TMPDIR:-/tmp}). Then, for jobs of 0 s, 10 ms and 100 ms, a second process appends APPENDS
# lines (default 200) with `>>` at random moments, spread over TIME seconds
# (default 3), while the runner works through a queue long enough to outlast
# them. An appended line is lost when it is not in the queue file at the end.
# SEED (default 1) fixes the moments. A measurement, not a test: it prints a
# table and always exits 0 when it could measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/zarvo-appends-XXXXXX")}
appends=${APPENDS:-200}
span=${TIME:-3}
seed=${SEED:-1}
mkdir -p "$work"

cmake -S "$root" -B "$work/build" -DZARVO_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target zarvo_executor >/dev/null

# trial JOB_SECONDS: prints the number of appended lines lost.
trial() {
  local job=$1 dir jobs command
  dir="$work/run-$job"
  rm -rf "$dir" && mkdir "$dir"
  # Enough jobs that the queue outlasts the appender even at the fastest
  # pass seen here (about 5 ms of shell and mv besides the job).
  jobs=$(awk -v t="$span" -v j="$job" 'BEGIN { printf "%d", 2 * t / (j + 0.005) + 20 }')
  if [ "$job" = 0 ]; then command=":"; else command="sleep $job"; fi
  for _ in $(seq "$jobs"); do echo "$command"; done > "$dir/zarvo_batch.lst"
  # The moments, sorted, as pauses between appends.
  awk -v n="$appends" -v t="$span" -v s="$seed" 'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%.6f\n", rand() * t }' |
    sort -n | awk '{ printf "%.6f\n", $1 - last; last = $1 }' > "$dir/pauses"
  (
    cd "$dir"
    "$work/build/zarvo_executor" >/dev/null &
    runner=$!
    k=0
    while read -r pause; do
      sleep "$pause"
      k=$((k + 1))
      printf ': appended %d\n' "$k" >> zarvo_batch.lst
    done < pauses
    wait "$runner"
  )
  local kept
  kept=$(grep -c ': appended ' "$dir/zarvo_batch.lst" || true)
  echo $((appends - kept))
}

printf '%-8s %9s %6s\n' "job" "appended" "lost"
for job in 0 0.01 0.1; do
  case $job in 0) label="0 s" ;; 0.01) label="10 ms" ;; 0.1) label="100 ms" ;; esac
  printf '%-8s %9s %6s\n' "$label" "$appends" "$(trial "$job")"
done
