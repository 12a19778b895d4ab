#!/usr/bin/env bash
# Others writing to the queue while the runner works: what is lost, what
# runs twice. A measurement, not a test: it prints one table (a row per case
# and figure, with its goal) and exits 0 whenever it could measure.
#
#   bench/appends.sh [WORK_DIR]
#
# The cases:
#   one appender   for jobs of 0 s, 10 ms and 100 ms, a second shell appends
#                  APPENDS lines (200) with `>>` at random moments over TIME
#                  seconds (3) while the runner works through a queue long
#                  enough to outlast it; REPEATS runs (5). Lost: an appended
#                  line that is not in the queue file at the end.
#   writers        WRITERS shells (4) each append WRITER_LINES lines (500),
#                  every line by a shell of its own
#                  (`sh -c 'echo ... >> zarvo_batch.lst'`), at random gaps of
#                  0-4 ms, in front of DONE_LINES done lines (20,000) and
#                  WRITER_JOBS ":" jobs (100); WRITER_REPEATS runs (1). Each
#                  appended line is a job that logs itself, so lines run twice
#                  show too.
#   producer       one shell holds `>>` open on the queue and writes a line
#                  every 20 ms, PRODUCER_LINES lines ("50 500"), the runner
#                  started 50 ms after it; PRODUCER_REPEATS runs (3). Counted
#                  from the jobs' log: lines not run, lines run twice.
#   runners        RUNNERS runners (3) started together on RUNNER_LINES lines
#                  (300) `echo N >> log`; RUNNER_TRIALS trials (10).
#   late runner    a second runner started LATE_DELAY seconds (0.05) after
#                  the first, on LATE_LINES lines (30) `echo N >> log`, so that
#                  the first ends while the second starts; LATE_TRIALS trials
#                  (10).
#   stdio producer a producer whose lines go through sed (stdio, 4 KiB
#                  blocks that end anywhere in a line) with `>>` while the
#                  runner works through jobs of 1 s, a line every 2 ms,
#                  STDIO_LINES lines (1000); STDIO_REPEATS runs (3).
#   long lines     LONG_LINES lines (100) of 4,000 bytes, each appended with
#                  one write at random gaps of 0-9 ms, in DISK_DIR (a disk
#                  file system: TMPDIR or /var/tmp when that is not tmpfs);
#                  LONG_REPEATS runs (5).
#   stopped        a producer holds `>>` open and writes a line every 20 ms,
#                  STOP_LINES lines (100); the runner is stopped with SIGTERM,
#                  and in other runs with kill -9, 0.1-0.9 s after its start
#                  and started again at once; STOP_REPEATS runs (3) each.
#   stops          1 to STOPS_HOLDERS producers (5) each hold `>>` open on
#                  the queue file (opened anew now and then) and write
#                  STOPS_LINES lines (40) at random gaps of 0-30 ms, while
#                  the runner, in a process group of its own, is stopped at
#                  random moments 0-15 ms apart until a stop ends it and is
#                  started again at once, until they are done: for each of
#                  SIGTERM, SIGINT, SIGHUP and SIGQUIT to the runner and to
#                  its group, and kill -9 of its group, on a disk (DISK_DIR)
#                  and in tmpfs (/dev/shm); STOPS_REPEATS runs (10) each.
#                  Lost: a line neither run nor in the queue file at the end.
#   holders        HOLDERS writers (140), each started by a job and holding
#                  the queue file of its pass open with `>>`; once all are
#                  started and have been silent HOLDERS_SILENCE seconds (3,
#                  longer than the runner's quiet time of 2 s), each writes
#                  one more line; HOLDERS_REPEATS runs (1).
#   neighbours     what a hostile neighbour does to the lock, each case with
#                  3 runners started together on NEIGHBOUR_LINES lines (150)
#                  `echo N >> log`, NEIGHBOUR_TRIALS trials (5), every runner
#                  under a deadline of 60 s: another user's FIFO at the lock
#                  file's name in a sticky directory (the runners as uid
#                  65534), another user's read-only lock file there, the lock
#                  file a second name of the queue file, the lock file
#                  removed while a first runner's first job runs (3 more
#                  started then, the first going on beside them), root's
#                  runners in a user's directory whose name the user swaps
#                  with a link to a directory of root's (RENAME_EXCHANGE,
#                  through python3; 100 jobs of 10 ms), and a bindfs view of
#                  the directory with and without lock forwarding (one runner on
#                  the directory, two through the view). Cases that need root,
#                  python3 or bindfs are left out without them.
#
# ONLY=neighbours, ONLY=holders or ONLY=stops runs that case alone.
#
# Run r of a case uses seed SEED + r - 1 (SEED 1). The runner is built in
# WORK_DIR/build unless ZARVO names one already built. WORK_DIR defaults to
# a fresh folder under /dev/shm when there is room there, else under
# ${TMPDIR:-/tmp}. LEASES=off (root only) takes from the runner the right to
# ask the system for a file's writers (CAP_LEASE) and gives the queue files
# to uid 65534, so that every replaced file is held by the quiet time after
# its last growth instead, as on a file system without leases (NFS). An
# ordinary user's runner owns the copies it puts in place and asks about
# them; only a queue file someone else made goes to the quiet time there.
# The runs' directories stay in WORK_DIR for a look afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=${SEED:-1}
appends=${APPENDS:-200} span=${TIME:-3} repeats=${REPEATS:-5}
writers=${WRITERS:-4} writer_lines=${WRITER_LINES:-500} done_lines=${DONE_LINES:-20000}
writer_jobs=${WRITER_JOBS:-100} writer_repeats=${WRITER_REPEATS:-1}
producer_lines=${PRODUCER_LINES:-50 500} producer_repeats=${PRODUCER_REPEATS:-3}
runners=${RUNNERS:-3} runner_lines=${RUNNER_LINES:-300} runner_trials=${RUNNER_TRIALS:-10}
late_delay=${LATE_DELAY:-0.05} late_lines=${LATE_LINES:-30} late_trials=${LATE_TRIALS:-10}
stdio_lines=${STDIO_LINES:-1000} stdio_repeats=${STDIO_REPEATS:-3}
long_lines=${LONG_LINES:-100} long_repeats=${LONG_REPEATS:-5}
stop_lines=${STOP_LINES:-100} stop_repeats=${STOP_REPEATS:-3}
stops_holders=${STOPS_HOLDERS:-5} stops_lines=${STOPS_LINES:-40} stops_repeats=${STOPS_REPEATS:-10}
holders=${HOLDERS:-140} holders_repeats=${HOLDERS_REPEATS:-1} holders_silence=${HOLDERS_SILENCE:-3}
leases=${LEASES:-on}
neighbour_lines=${NEIGHBOUR_LINES:-150} neighbour_trials=${NEIGHBOUR_TRIALS:-5}
only=${ONLY:-all}

if [ -n "${1:-}" ]; then
  work=$1
else
  base=${TMPDIR:-/tmp}
  if [ -d /dev/shm ] && [ -w /dev/shm ] &&
     [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((512 * 1024)) ]; then
    base=/dev/shm
  fi
  work=$(mktemp -d "$base/zarvo-appends-XXXXXX")
fi
mkdir -p "$work"
# Lines written by one write are cut by a reader on disk file systems, not
# on tmpfs.
if [ -n "${DISK_DIR:-}" ]; then
  disk=$DISK_DIR
elif [ "$(stat -f -c %T "${TMPDIR:-/tmp}")" != tmpfs ]; then
  disk=$(mktemp -d "${TMPDIR:-/tmp}/zarvo-appends-disk-XXXXXX")
else
  disk=$(mktemp -d /var/tmp/zarvo-appends-disk-XXXXXX)
fi
if [ "$leases" = off ]; then chmod 0777 "$disk"; fi

if [ -n "${ZARVO:-}" ]; then
  zarvo=$ZARVO
else
  cmake -S "$root" -B "$work/build" -DZARVO_TESTS=OFF >/dev/null
  cmake --build "$work/build" -j "$(nproc)" --target zarvo_executor >/dev/null
  zarvo=$work/build/zarvo_executor
fi

case $leases in
  on) run=("$zarvo") ;;
  off)
    if [ "$(id -u)" != 0 ]; then
      echo "bench/appends.sh: LEASES=off needs root (to give the queue files away)" >&2
      exit 1
    fi
    run=(setpriv --bounding-set -lease --inh-caps -lease "$zarvo")
    ;;
  *) echo "bench/appends.sh: LEASES is on or off" >&2; exit 1 ;;
esac

# fresh NAME: an empty directory for one run, its path in $dir.
fresh() {
  dir=$work/$1
  rm -rf "$dir" && mkdir "$dir"
}

# The queue file in $dir as its user would have it; with LEASES=off it is
# another user's, and the runner (root) gives its copies the same owner.
own_queue() {
  if [ "$leases" = off ]; then chown 65534 "$dir/zarvo_batch.lst"; fi
}

# A pause of up to a few milliseconds without starting a process: a read
# with a time limit on a FIFO nobody writes.
mkfifo "$work/never"

now_ns() { date +%s%N; }

rows=()
notes=()

# count_log PREFIX N: adds to unrun, twice and odd what the log says of the
# jobs PREFIX1..PREFIXN: not run, run twice, and lines that are none of them
# (the pieces of a line cut in two).
count_log() {
  touch "$dir/log"
  # A log without one of them (every line lost) is a figure, not a failure.
  unrun=$((unrun + $2 - $({ grep -x -E "$1[0-9]+" "$dir/log" || true; } | sort -u | wc -l)))
  twice=$((twice + $({ grep -x -E "$1[0-9]+" "$dir/log" || true; } | sort | uniq -d | wc -l)))
  odd=$((odd + $(grep -c -v -x -E "$1[0-9]+" "$dir/log" || true)))
}

# row CASE FIGURE GOAL
row() { rows+=("$1"$'\t'"$2"$'\t'"$3"); }

if [ "$only" = all ]; then

# --- one appender -------------------------------------------------------------

# appender_trial JOB_SECONDS SEED: prints the number of appended lines lost.
appender_trial() {
  local job=$1 s=$2 jobs command
  fresh "appender-$job"
  # Enough jobs that the queue outlasts the appender even at the fastest
  # pass seen here (about 5 ms of shell and mv besides the job).
  jobs=$(awk -v t="$span" -v j="$job" 'BEGIN { printf "%d", 2 * t / (j + 0.005) + 20 }')
  if [ "$job" = 0 ]; then command=":"; else command="sleep $job"; fi
  for _ in $(seq "$jobs"); do echo "$command"; done > "$dir/zarvo_batch.lst"
  own_queue
  # The moments, sorted, as pauses between appends.
  awk -v n="$appends" -v t="$span" -v s="$s" 'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%.6f\n", rand() * t }' |
    sort -n | awk '{ printf "%.6f\n", $1 - last; last = $1 }' > "$dir/pauses"
  (
    cd "$dir"
    "${run[@]}" >/dev/null &
    runner=$!
    k=0
    while read -r pause; do
      sleep "$pause"
      k=$((k + 1))
      printf ': appended %d\n' "$k" >> zarvo_batch.lst
    done < pauses
    wait "$runner" || true
  )
  local kept
  kept=$(grep -c ': appended ' "$dir/zarvo_batch.lst" || true)
  echo $((appends - kept))
}

echo "== one appender: $appends lines over $span s, $repeats runs" >&2
for job in 0 0.01 0.1; do
  case $job in 0) label="0 s" ;; 0.01) label="10 ms" ;; 0.1) label="100 ms" ;; esac
  lost=0
  for r in $(seq "$repeats"); do lost=$((lost + $(appender_trial "$job" $((seed + r - 1))))); done
  row "one appender, jobs of $label: lines lost" "$lost of $((appends * repeats))" 0
done

# --- writers, a shell per line --------------------------------------------------

# writer W GAPS: appends one line per gap in the file GAPS, each by a shell
# of its own; the line is a job that logs its name to "ran".
writer() {
  local w=$1 gaps=$2 i=0 gap
  exec 3<>"$work/never"
  while read -r gap; do
    read -r -t "$gap" -u 3 _ || true
    i=$((i + 1))
    sh -c "echo 'echo A$w.$i >> ran' >> zarvo_batch.lst"
  done < "$gaps"
}

total=$((writers * writer_lines * writer_repeats))
lost=0 twice=0 unrun=0 pending=0 doubled=0 spent=0
echo "== writers: $writers shells, $writer_lines lines each, $done_lines done lines, $writer_repeats runs" >&2
for r in $(seq "$writer_repeats"); do
  s=$((seed + r - 1))
  fresh "writers-$r"
  awk -v k="$done_lines" -v j="$writer_jobs" \
    'BEGIN { pad = sprintf("%197s", ""); for (i = 0; i < k; i++) print "**:" pad; for (i = 0; i < j; i++) print ":" }' \
    > "$dir/zarvo_batch.lst"
  own_queue
  for w in $(seq "$writers"); do
    awk -v n="$writer_lines" -v s="$((s * 100 + w))" \
      'BEGIN { srand(s); for (i = 0; i < n; i++) printf "%.6f\n", rand() * 0.004 }' > "$dir/gaps-$w"
  done
  started=$(now_ns)
  (
    cd "$dir"
    "${run[@]}" >/dev/null &
    runner=$!
    pids=()
    for w in $(seq "$writers"); do writer "$w" "gaps-$w" & pids+=($!); done
    for p in "${pids[@]}"; do wait "$p"; done
    now_ns > writers.end
    wait "$runner" || true
  )
  spent=$((spent + ($(cat "$dir/writers.end") - started) / 1000000))
  # The appended lines as they stand in the queue file, marked or not.
  grep -o 'echo A[0-9]*\.[0-9]* >> ran' "$dir/zarvo_batch.lst" | sort > "$dir/kept" || true
  kept=$(uniq "$dir/kept" | wc -l)
  lost=$((lost + writers * writer_lines - kept))
  doubled=$((doubled + $(uniq -d "$dir/kept" | wc -l)))
  pending=$((pending + $(grep -c '^echo A' "$dir/zarvo_batch.lst" || true)))
  touch "$dir/ran"
  ran=$(sort -u "$dir/ran" | wc -l)
  unrun=$((unrun + writers * writer_lines - ran))
  twice=$((twice + $(sort "$dir/ran" | uniq -d | wc -l)))
done
label="$writers writers, a shell per line, before $done_lines done lines"
row "$label: lines lost" "$lost of $total" 0
row "$label: lines run twice" "$twice of $total" 0
notes+=("writers: the appending took $((spent / writer_repeats)) ms a run; $unrun lines not run, of which $pending \
still pending at the end (the runner ended before the writers); $doubled lines twice in the queue file")

# --- a producer holding >> open ---------------------------------------------------

echo "== producer: $producer_lines lines, $producer_repeats runs" >&2
for n in $producer_lines; do
  unrun=0 twice=0 statuses="" after=0
  for r in $(seq "$producer_repeats"); do
    fresh "producer-$n-$r"
    echo ': start' > "$dir/zarvo_batch.lst"
    own_queue
    (
      cd "$dir"
      (
        for i in $(seq "$n"); do echo "echo P$i >> log"; sleep 0.02; done >> zarvo_batch.lst
        now_ns > producer.end
      ) &
      producer=$!
      sleep 0.05
      status=0
      "${run[@]}" >/dev/null || status=$?
      now_ns > runner.end
      echo "$status" > runner.status
      wait "$producer"
    )
    touch "$dir/log"
    unrun=$((unrun + n - $(sort -u "$dir/log" | wc -l)))
    twice=$((twice + $(sort "$dir/log" | uniq -d | wc -l)))
    statuses="$statuses $(cat "$dir/runner.status")"
    after=$((after + ($(cat "$dir/runner.end") - $(cat "$dir/producer.end")) / 1000000))
  done
  label="a producer holding >> open, $n lines"
  row "$label: lines not run" "$unrun of $((n * producer_repeats))" 0
  row "$label: lines run twice" "$twice of $((n * producer_repeats))" 0
  notes+=("producer, $n lines: the runner ended $((after / producer_repeats)) ms after the producer closed \
the file (mean; negative: before), with status$statuses")
done

# --- runners started together -------------------------------------------------------

echo "== runners: $runners together on $runner_lines lines, $runner_trials trials" >&2
twice=0 marked=0 damaged=0 refused=0 others=0 unrun=0 winners=""
for t in $(seq "$runner_trials"); do
  fresh "runners-$t"
  seq "$runner_lines" | awk '{ print "echo " $1 " >> log" }' > "$dir/zarvo_batch.lst"
  own_queue
  (
    cd "$dir"
    pids=()
    for k in $(seq "$runners"); do "${run[@]}" >/dev/null 2>"err-$k" & pids+=($!); done
    for p in "${pids[@]}"; do
      status=0
      wait "$p" || status=$?
      echo "$status"
    done > statuses
  )
  touch "$dir/log"
  q=$dir/zarvo_batch.lst
  sort -n "$dir/log" > "$dir/log.sorted"
  twice=$((twice + $(uniq -d "$dir/log.sorted" | wc -l)))
  unrun=$((unrun + runner_lines - $(uniq "$dir/log.sorted" | wc -l)))
  # Marked done and not in the log.
  sed -n 's/^\*\*echo \([0-9]*\) >> log *$/\1/p' "$q" | sort -u > "$dir/marked"
  marked=$((marked + $(comm -23 "$dir/marked" <(uniq "$dir/log.sorted" | sort) | wc -l)))
  # Damaged: NUL bytes, a line that is none of the queued ones, a queued
  # line missing or there twice.
  nuls=$(tr -cd '\0' < "$q" | wc -c)
  odd=$(grep -a -c -v -E '^(\*\*)?echo [0-9]+ >> log *$' "$q" || true)
  sed -n 's/^\(\*\*\)\{0,1\}echo \([0-9]*\) >> log *$/\2/p' "$q" | sort -n > "$dir/present"
  if [ "$nuls" -gt 0 ] || [ "$odd" -gt 0 ] || ! seq "$runner_lines" | cmp -s - "$dir/present"; then
    damaged=$((damaged + 1))
  fi
  refused=$((refused + $(grep -c -x 52 "$dir/statuses" || true)))
  others=$((others + $(grep -c -v -x -E '0|52' "$dir/statuses" || true)))
  winners="$winners $(grep -c -x 0 "$dir/statuses" || true)"
done
label="$runners runners started together, $runner_lines lines, $runner_trials trials"
total=$((runner_lines * runner_trials))
row "$label: lines run twice" "$twice of $total" 0
row "$label: lines marked done, never run" "$marked of $total" 0
row "$label: trials with the queue damaged" "$damaged of $runner_trials" 0
row "$label: runners refused with 52" "$refused of $(((runners - 1) * runner_trials))" "all"
row "$label: runners ending otherwise" "$others of $((runners * runner_trials))" 0
notes+=("runners: $unrun lines not run at all; runners ending with 0 in each trial:$winners")

# --- a second runner while the first ends ----------------------------------------

echo "== late runner: $late_delay s after the first, $late_lines lines, $late_trials trials" >&2
twice=0 refused=0 others=0
for t in $(seq "$late_trials"); do
  fresh "late-$t"
  seq "$late_lines" | awk '{ print "echo " $1 " >> log" }' > "$dir/zarvo_batch.lst"
  own_queue
  (
    cd "$dir"
    "${run[@]}" >/dev/null 2>err-1 &
    first=$!
    sleep "$late_delay"
    status=0
    "${run[@]}" >/dev/null 2>err-2 || status=$?
    echo "$status" > status-2
    wait "$first" || true
  )
  touch "$dir/log"
  twice=$((twice + $(sort -n "$dir/log" | uniq -d | wc -l)))
  status=$(cat "$dir/status-2")
  if [ "$status" = 52 ]; then refused=$((refused + 1)); elif [ "$status" != 0 ]; then others=$((others + 1)); fi
done
label="a second runner started $late_delay s after the first, $late_lines lines, $late_trials trials"
row "$label: lines run twice" "$twice of $((late_lines * late_trials))" 0
notes+=("late runner: the second runner was refused with 52 in $refused of $late_trials trials, ended \
otherwise than 0 or 52 in $others")

# --- lines being written: stdio blocks, long single writes --------------------------

# queue_of JOBS: a queue of JOBS jobs of 5 ms that outlasts the writers below.
queue_of() {
  for _ in $(seq "$1"); do echo "sleep 0.005"; done > "$dir/zarvo_batch.lst"
  own_queue
}

# A producer whose output goes through stdio: sed writes it to the queue
# file in blocks of 4 KiB, which end anywhere in a line; the rest of the
# line follows with the next block. The jobs take a second, so that the
# first block lands in the queue file the next pass reads.
echo "== stdio producer: $stdio_lines lines, $stdio_repeats runs" >&2
unrun=0 twice=0 odd=0
for r in $(seq "$stdio_repeats"); do
  fresh "stdio-$r"
  for _ in $(seq $((stdio_lines / 250 + 3))); do echo "sleep 1"; done > "$dir/zarvo_batch.lst"
  own_queue
  (
    cd "$dir"
    "${run[@]}" >/dev/null 2>err &
    runner=$!
    exec 3<>"$work/never"
    # Opened once the first pass has put its copy in place.
    read -r -t 0.1 -u 3 _ || true
    for i in $(seq "$stdio_lines"); do
      echo "echo S$i >> log"
      read -r -t 0.002 -u 3 _ || true
    done | sed 's/$/ # through stdio/' >> zarvo_batch.lst
    wait "$runner" || true
  )
  count_log S "$stdio_lines"
done
label="a stdio-buffered producer (sed, 4 KiB blocks), $stdio_lines lines, $stdio_repeats runs"
row "$label: lines not run" "$unrun of $((stdio_lines * stdio_repeats))" 0
row "$label: lines run twice" "$twice of $((stdio_lines * stdio_repeats))" 0
row "$label: pieces of lines run" "$odd" 0

# Lines of 4,000 bytes, each appended with one write(2), at random moments,
# on a disk file system (DISK_DIR), where a reader may see part of a write.
echo "== long lines: $long_lines lines of 4000 bytes on $disk, $long_repeats runs" >&2
unrun=0 twice=0 odd=0
for r in $(seq "$long_repeats"); do
  dir=$disk/long-$r
  rm -rf "$dir" && mkdir -p "$dir"
  queue_of $((long_lines * 4))
  pad=$(printf '%3960s' '' | tr ' ' x)
  (
    cd "$dir"
    "${run[@]}" >/dev/null 2>err &
    runner=$!
    exec 3<>"$work/never"
    for i in $(seq "$long_lines"); do
      # One write: printf's whole output leaves in one go.
      printf 'echo L%d >> log # %s\n' "$i" "$pad" >> zarvo_batch.lst
      read -r -t "0.00$((RANDOM % 10))" -u 3 _ || true
    done
    wait "$runner" || true
  )
  count_log L "$long_lines"
done
label="lines of 4,000 bytes by one write each, on $(stat -f -c %T "$disk"), $long_lines lines, $long_repeats runs"
row "$label: lines not run" "$unrun of $((long_lines * long_repeats))" 0
row "$label: lines run twice" "$twice of $((long_lines * long_repeats))" 0
row "$label: pieces of lines run" "$odd" 0

# --- a runner stopped while a producer holds >> open ----------------------------------

# A producer holds >> open and writes a line every 20 ms; the runner is
# stopped with SIGNAL at a random moment and started again at once.
for signal in TERM KILL; do
  echo "== stopped with SIG$signal: $stop_lines producer lines, $stop_repeats runs" >&2
  unrun=0 twice=0 cut=0
  for r in $(seq "$stop_repeats"); do
    fresh "stop-$signal-$r"
    echo ': start' > "$dir/zarvo_batch.lst"
    own_queue
    (
      cd "$dir"
      {
        for i in $(seq "$stop_lines"); do echo "echo P$i >> log"; sleep 0.02; done >&3 3>&-
      } 3>> zarvo_batch.lst &
      producer=$!
      "${run[@]}" >/dev/null 2>err-1 &
      first=$!
      sleep "0.$((RANDOM % 9 + 1))"
      kill -s "$signal" "$first" 2>/dev/null || true
      wait "$first" || true
      "${run[@]}" >/dev/null 2>err-2 || true
      wait "$producer"
      # Whatever the producer wrote after the second runner ended.
      "${run[@]}" >/dev/null 2>err-3 || true
    )
    touch "$dir/log"
    ran=$(grep -x -E 'P[0-9]+' "$dir/log" | sort -u | wc -l)
    twice=$((twice + $(sort "$dir/log" | uniq -d | wc -l)))
    # Not run but marked done: the line of the pass the signal cut short.
    marked_unrun=0
    for i in $(seq "$stop_lines"); do
      if ! grep -q -x "P$i" "$dir/log"; then
        if grep -q "^\*\*echo P$i >> log" "$dir/zarvo_batch.lst"; then marked_unrun=$((marked_unrun + 1)); fi
      fi
    done
    cut=$((cut + marked_unrun))
    unrun=$((unrun + stop_lines - ran - marked_unrun))
  done
  label="a runner stopped with SIG$signal and started again while a producer holds >> open, $stop_lines lines, $stop_repeats runs"
  row "$label: lines lost" "$unrun of $((stop_lines * stop_repeats))" 0
  row "$label: lines run twice" "$twice of $((stop_lines * stop_repeats))" 0
  notes+=("stopped with SIG$signal: $cut lines marked done and not run, the line of the pass the signal cut short \
(at most one a stop)")
done

fi

if [ "$only" = all ] || [ "$only" = stops ]; then

# --- stopped again and again while holders write ----------------------------------------

# 1 to STOPS_HOLDERS producers (5), each holding >> open on the queue file
# (now and then opened anew) and writing STOPS_LINES lines (40) at random
# gaps of 0-30 ms; the runner is stopped at random moments 0-15 ms apart,
# until a stop ends it, and started again at once, until the producers are
# done; then one run to the end. In its own process group (job control), so
# that a stop may go to the group, and with SIGINT and SIGQUIT not ignored,
# as for a command started at a terminal.
stops_trial() {
  local signal=$1 target=$2 s=$3 producers p n i pids=() r pause alive
  RANDOM=$s
  producers=$((RANDOM % stops_holders + 1))
  : > "$dir/zarvo_batch.lst"
  own_queue
  : > "$dir/written"
  (
    cd "$dir"
    set -m
    ulimit -c 0
    exec 3<>"$work/never"
    for p in $(seq "$producers"); do
      n=$stops_lines
      seq "$n" | sed "s/^/H$p./" >> written
      (
        RANDOM=$((s * 10 + p))
        exec 4>> zarvo_batch.lst
        for i in $(seq "$n"); do
          printf -v pause '0.%03d' $((RANDOM % 31))
          read -r -t "$pause" -u 3 _ || true
          if [ $((RANDOM % 8)) = 0 ]; then exec 4>&- 4>> zarvo_batch.lst; fi
          echo "echo H$p.$i >> log" >&4
        done
      ) &
      pids+=($!)
    done
    while :; do
      "${run[@]}" >/dev/null 2>>err &
      r=$!
      while kill -0 "$r" 2>/dev/null; do
        printf -v pause '0.%03d' $((RANDOM % 16))
        read -r -t "$pause" -u 3 _ || true
        kill -0 "$r" 2>/dev/null || break
        if [ "$target" = group ]; then
          kill -s "$signal" -- "-$r" 2>/dev/null || true
        else
          kill -s "$signal" "$r" 2>/dev/null || true
        fi
        echo >> stops
      done
      wait "$r" 2>/dev/null || true
      alive=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
      [ "$alive" = 0 ] && break
    done
    wait
    "${run[@]}" >/dev/null 2>>err || true
  )
  touch "$dir/log" "$dir/stops"
  sort -u "$dir/log" > "$dir/ran"
  sed -n 's/^\*\*echo \(H[0-9]*\.[0-9]*\) >> log *$/\1/p' "$dir/zarvo_batch.lst" | sort -u > "$dir/marked"
  sort "$dir/written" > "$dir/written.sorted"
  total=$((total + $(wc -l < "$dir/written")))
  twice=$((twice + $(sort "$dir/log" | uniq -d | wc -l)))
  lost=$((lost + $(sort -u "$dir/ran" "$dir/marked" | comm -23 "$dir/written.sorted" - | wc -l)))
  cut=$((cut + $(comm -23 "$dir/marked" "$dir/ran" | wc -l)))
  stops=$((stops + $(wc -l < "$dir/stops")))
}

for place in disk tmpfs; do
  if [ "$place" = disk ]; then
    where=$disk
  elif [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && [ -w /dev/shm ]; then
    where=$(mktemp -d /dev/shm/zarvo-appends-stops-XXXXXX)
  else
    notes+=("no tmpfs (/dev/shm) here: the stops are measured on a disk only")
    continue
  fi
  if [ "$leases" = off ]; then chmod 0777 "$where"; fi
  for stop in TERM:runner TERM:group INT:runner INT:group HUP:runner HUP:group QUIT:runner QUIT:group \
              KILL:group; do
    signal=${stop%:*} target=${stop#*:}
    echo "== stops with SIG$signal to the $target, on $place: $stops_repeats runs" >&2
    total=0 lost=0 twice=0 cut=0 stops=0
    for r in $(seq "$stops_repeats"); do
      dir=$where/stops-$signal-$target-$r
      rm -rf "$dir" && mkdir -p "$dir"
      stops_trial "$signal" "$target" $((seed + r - 1))
    done
    case $stop in
      KILL:group) how="kill -9 of its group" ;;
      *:runner) how="SIG$signal to the runner" ;;
      *) how="SIG$signal to its group" ;;
    esac
    label="holders writing while the runner is stopped again and again ($how), on $(stat -f -c %T "$where"), $stops_repeats runs"
    row "$label: lines lost" "$lost of $total" 0
    row "$label: lines run twice" "$twice of $total" 0
    row "$label: lines marked done and not run" "$cut after $stops stops" "at most one a stop"
  done
done

fi

if [ "$only" = all ] || [ "$only" = holders ]; then

# --- many holding writers -----------------------------------------------------------

# HOLDERS writers, each started by a job, each holding the queue file of its
# pass open; once every one is held, each writes one more line.
echo "== holders: $holders writers, $holders_repeats runs" >&2
unrun=0 twice=0 odd=0
for r in $(seq "$holders_repeats"); do
  fresh "holders-$r"
  mkfifo "$dir/gate"
  for i in $(seq "$holders"); do
    echo "sh -c 'exec 3>> zarvo_batch.lst; : > opened.$i; read x < gate; echo \"echo H$i >> log\" >&3' >/dev/null 2>&1 & while [ ! -e opened.$i ]; do sleep 0.002; done"
  done > "$dir/zarvo_batch.lst"
  own_queue
  (
    cd "$dir"
    exec 4<>gate
    "${run[@]}" >/dev/null 2>err &
    runner=$!
    while [ "$(ls | grep -c '^opened\.')" -lt "$holders" ]; do sleep 0.05; done
    sleep "$holders_silence"
    for _ in $(seq "$holders"); do echo; done >&4
    wait "$runner" || true
  )
  count_log H "$holders"
done
label="$holders writers each holding a replaced queue file, silent ${holders_silence} s, $holders_repeats runs"
row "$label: lines not run" "$unrun of $((holders * holders_repeats))" 0
row "$label: lines run twice" "$twice of $((holders * holders_repeats))" 0
fi

if [ "$only" = all ] || [ "$only" = neighbours ]; then

# --- a hostile neighbour ------------------------------------------------------------

# neighbour_trial NAME SETUP DURING AS: one trial in a fresh directory "q" of
# $work/NAME-t: SETUP runs in it (with $q its path), then 3 runners start
# together, as the user AS (root, or 65534 through setpriv); with DURING
# set, a first runner starts before them, and DURING runs while its first
# job waits. AS is "self" for the user running this. Adds to twice, unrun, hung and others (ending with neither 0,
# 52 nor the statuses in $allowed).
neighbour_trial() {
  local name=$1 setup=$2 during=$3 as=$4
  fresh "$name"
  q=$dir/q
  mkdir "$q"
  chmod 1777 "$q"
  {
    if [ -n "$during" ]; then
      echo ': > waiting; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done'
    fi
    seq "$neighbour_lines" | awk '{ print "echo " $1 " >> log" }'
  } > "$q/zarvo_batch.lst"
  local user=()
  if [ "$as" != self ]; then
    user=(setpriv --reuid="$as" --regid="$as" --clear-groups)
    chown "$as:$as" "$q/zarvo_batch.lst"
  fi
  eval "$setup"
  (
    cd "$q"
    if [ -n "$during" ]; then
      timeout -s KILL 60 "${user[@]}" "$zarvo" >/dev/null 2>../err-0 &
      first=$!
      for _ in $(seq 400); do [ -e waiting ] && break; sleep 0.05; done
      eval "$during"
    fi
    pids=()
    for k in 1 2 3; do timeout -s KILL 60 "${user[@]}" "$zarvo" >/dev/null 2>"../err-$k" & pids+=($!); done
    # The first runner goes on at once, beside the three.
    if [ -n "$during" ]; then : > go; fi
    for p in "${pids[@]}"; do
      status=0
      wait "$p" || status=$?
      echo "$status"
    done > ../statuses
    if [ -n "$during" ]; then
      status=0
      wait "$first" || status=$?
      echo "$status" >> ../statuses
    fi
  )
  touch "$q/log"
  sort -n "$q/log" > "$dir/log.sorted"
  twice=$((twice + $(uniq -d "$dir/log.sorted" | wc -l)))
  if [ "$expect_run" = yes ]; then
    unrun=$((unrun + neighbour_lines - $(uniq "$dir/log.sorted" | grep -c -x -E '[0-9]+' || true)))
  fi
  runs=$((runs + $(wc -l < "$dir/statuses")))
  hung=$((hung + $(grep -c -x 137 "$dir/statuses" || true)))
  others=$((others + $(grep -c -v -x -E "0|52|137$allowed" "$dir/statuses" || true)))
}

# neighbour_case LABEL NAME SETUP DURING AS EXPECT_RUN ALLOWED
neighbour_case() {
  local label=$1 name=$2 setup=$3 during=$4 as=$5
  expect_run=$6 allowed=$7
  twice=0 unrun=0 hung=0 others=0 runs=0
  for t in $(seq "$neighbour_trials"); do neighbour_trial "$name-$t" "$setup" "$during" "$as"; done
  local total=$((neighbour_lines * neighbour_trials))
  row "$label: lines run twice" "$twice of $total" 0
  if [ "$expect_run" = yes ]; then row "$label: lines not run" "$unrun of $total" 0; fi
  row "$label: runners that hung" "$hung of $runs" 0
  notes+=("$label: runners ending with neither 0, 52${allowed//|/, } nor a hang: $others")
}

echo "== neighbours: 3 runners together on $neighbour_lines lines, $neighbour_trials trials per case" >&2
nobody=65534
if [ "$(id -u)" = 0 ]; then
  neighbour_case "another user's FIFO at the lock file's name" fifo \
    'mkfifo "$q/zarvo_batch.lock"' "" "$nobody" no "|44"
  neighbour_case "another user's read-only lock file" readonly \
    'echo "4242 elsewhere" > "$q/zarvo_batch.lock"; chmod 444 "$q/zarvo_batch.lock"' "" "$nobody" yes ""
else
  notes+=("the cases of another user's FIFO and read-only lock file need root")
fi
as_self=self
neighbour_case "the lock file a second name of the queue file" hardlink \
  'ln "$q/zarvo_batch.lst" "$q/zarvo_batch.lock"' "" "$as_self" yes ""
neighbour_case "the lock file removed during a run" removed \
  '' 'rm -f zarvo_batch.lock' "$as_self" yes "|57"

# Root's runners in a user's directory whose name is swapped with a link to
# a directory of root's, over and over, while they run.
if [ "$(id -u)" = 0 ] && command -v python3 > /dev/null; then
  reached=0 strays=0 twice=0
  for t in $(seq "$neighbour_trials"); do
    fresh "swap-$t"
    mkdir "$dir/user" "$dir/secret"
    chmod 777 "$dir/user"
    chmod 700 "$dir/secret"
    ln -s "$dir/secret" "$dir/swap"
    seq 100 | awk '{ print "echo " $1 " >> log; sleep 0.01" }' > "$dir/user/zarvo_batch.lst"
    echo "touch '$dir/secret-ran'" > "$dir/secret/zarvo_batch.lst"
    (
      cd "$dir/user"
      pids=()
      for k in 1 2 3; do timeout -s KILL 60 "$zarvo" >/dev/null 2>"../err-$k" & pids+=($!); done
      for _ in $(seq 400); do [ -e log ] && break; sleep 0.01; done
      # Exchanges the two names until told to stop, and leaves them as they were.
      python3 - "$dir/user" "$dir/swap" "$dir/stop" <<'PY' &
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = (p.encode() for p in sys.argv[1:3])
end = time.time() + 60
n = 0
while time.time() < end and not os.path.exists(sys.argv[3]):
    if libc.renameat2(-100, a, -100, b, 2) == 0:
        n += 1
if n % 2:
    libc.renameat2(-100, a, -100, b, 2)
PY
      swapper=$!
      for p in "${pids[@]}"; do wait "$p" || true; done
      : > "$dir/stop"
      wait "$swapper" || true
    )
    [ -e "$dir/secret-ran" ] && reached=$((reached + 1))
    strays=$((strays + $(find "$dir/secret" -mindepth 1 ! -name zarvo_batch.lst | wc -l)))
    grep -q '^\*\*' "$dir/secret/zarvo_batch.lst" && reached=$((reached + 1))
    touch "$dir/user/log"
    twice=$((twice + $(sort -n "$dir/user/log" | uniq -d | wc -l)))
  done
  label="root's runners in a directory whose name is swapped"
  row "$label: lines run twice" "$twice of $((100 * neighbour_trials))" 0
  row "$label: trials reaching the other directory's queue" "$reached of $neighbour_trials" 0
  row "$label: files made in the other directory" "$strays" 0
else
  notes+=("the case of a swapped directory name needs root and python3")
fi

# A bindfs view of the directory: one runner on the directory, two through
# the view, started together.
if command -v bindfs > /dev/null; then
  for forwarding in "--enable-lock-forwarding --multithreaded" ""; do
    twice=0 unrun=0 mounted=0
    for t in $(seq "$neighbour_trials"); do
      fresh "view-$t"
      mkdir "$dir/under" "$dir/view"
      # shellcheck disable=SC2086
      bindfs --no-allow-other $forwarding "$dir/under" "$dir/view" 2>/dev/null || break
      mounted=$((mounted + 1))
      seq "$neighbour_lines" | awk '{ print "echo " $1 " >> log" }' > "$dir/under/zarvo_batch.lst"
      (
        pids=()
        for k in 1 2 3; do
          where=$dir/view
          [ "$k" = 2 ] && where=$dir/under
          (cd "$where" && timeout -s KILL 60 "$zarvo" >/dev/null 2>"$dir/err-$k") & pids+=($!)
        done
        for p in "${pids[@]}"; do wait "$p" || true; done
      )
      touch "$dir/under/log"
      sort -n "$dir/under/log" > "$dir/log.sorted"
      twice=$((twice + $(uniq -d "$dir/log.sorted" | wc -l)))
      unrun=$((unrun + neighbour_lines - $(uniq "$dir/log.sorted" | wc -l)))
      fusermount3 -u "$dir/view" 2>/dev/null || fusermount -u "$dir/view" 2>/dev/null || umount "$dir/view"
    done
    label="a bindfs view${forwarding:+ with lock forwarding} and the directory"
    [ -z "$forwarding" ] && label="a bindfs view without lock forwarding and the directory"
    if [ "$mounted" -gt 0 ]; then
      goal=0
      [ -z "$forwarding" ] && goal="not kept off (warning 65)"
      row "$label: lines run twice" "$twice of $((neighbour_lines * mounted))" "$goal"
      row "$label: lines not run" "$unrun of $((neighbour_lines * mounted))" "$goal"
    else
      notes+=("bindfs cannot mount here: no view cases")
    fi
  done
else
  notes+=("bindfs is not installed: no view cases")
fi

fi

# --- the table ---------------------------------------------------------------------

echo
echo "| case | figure | goal |"
echo "|---|---|---|"
for r in "${rows[@]}"; do
  IFS=$'\t' read -r c f g <<<"$r"
  echo "| $c | $f | $g |"
done
echo
for n in "${notes[@]}"; do echo "- $n"; done
echo "- uid $(id -u), work directory $work on $(stat -f -c %T "$work"), leases $leases, seed $seed," \
     "$(nproc) processors, load $(cut -d ' ' -f 1-3 /proc/loadavg)"
