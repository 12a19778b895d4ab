# Queues run through a real Slurm: a one-node cluster of this host, started
# here from a scratch folder and stopped again, also when a check fails.
# Three checks: lines that wait for their cluster job run one at a time;
# plain sbatch lines are each submitted once, also across a kill -9 of the
# runner; and the runner runs as a cluster job of its own, one per directory.
# Nothing outside the scratch folder is written: munged gets its own key,
# socket and seed file there, and Slurm its own ports, state and spool.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."

fail() {
  echo "60-slurm: $*" >&2
  exit 1
}

# The runner of a build of this stage's own, so that the stage may be run
# alone from a fresh clone (only the runner: the tests are others' stages).
echo "+ cmake --build build-slurm --target zarvo_executor"
cmake -S . -B build-slurm -DZARVO_WERROR=ON -DZARVO_TESTS=OFF >/dev/null
cmake --build build-slurm -j "$(nproc)" --target zarvo_executor >/dev/null
bin=$PWD/build-slurm/zarvo_executor
[ -x "$bin" ] || fail "no $bin after its build"

scratch=$(mktemp -d)
conf=$scratch/slurm.conf
export SLURM_CONF=$conf
daemons=()  # pid of each daemon started, in the order started
runners=()  # pid of each runner started in the background

logs() {
  local name
  for name in munged slurmctld slurmd; do
    [ -e "$scratch/$name.log" ] || continue
    echo "== $name's log (last lines)" >&2
    tail -n 40 "$scratch/$name.log" >&2
  done
}

# A job, and so a job step, outlives a stopped slurmd. Every process this
# cluster started carries its SLURM_CONF, which names the scratch folder.
strays() {
  local d pid var
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    while IFS= read -r -d '' var; do
      [ "$var" != "SLURM_CONF=$conf" ] || { echo "$pid"; break; }
    done 2>/dev/null <"$d/environ"
  done
  return 0
}

# stop PID: SIGTERM, up to ten seconds to end, then SIGKILL.
stop() {
  local i
  kill "$1" 2>/dev/null || return 0
  for i in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

cleanup() {
  set +e
  local pid i
  for pid in "${runners[@]}"; do
    kill -9 -- "-$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # With the controller still up, cancel what is left and let the node end it.
  if [ ${#daemons[@]} -eq 3 ] && kill -0 "${daemons[1]}" 2>/dev/null; then
    scancel $(squeue -h -o %A 2>/dev/null) 2>/dev/null
    for i in $(seq 150); do
      [ -z "$(squeue -h -o %A 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do stop "${daemons[i]}"; done
  # A cancelled job's processes may still be on their way out. This shell's
  # own children are no longer to be taken for them.
  unset SLURM_CONF
  i=$((SECONDS + 5))
  while pid=$(strays | tr '\n' ' ') && [ -n "$pid" ] && [ "$SECONDS" -lt "$i" ]; do sleep 0.2; done
  if [ -n "$pid" ]; then
    echo "60-slurm: processes of the cluster outlived it, now killed:" >&2
    for i in $pid; do ps -o pid=,ppid=,args= -p "$i" >&2; done
    kill -9 $pid 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The node as slurmd sees this host: its name, every CPU, the memory.
node_line=$(slurmd -C | head -n 1)
node=$(printf '%s\n' "$node_line" | sed -n 's/^NodeName=\([^ ]*\) .*/\1/p')
cpus=$(printf '%s\n' "$node_line" | sed -n 's/.* CPUs=\([0-9]*\) .*/\1/p')
[ -n "$node" ] && [ -n "$cpus" ] || fail "cannot read the node from slurmd -C: $node_line"

# Two free ports next to each other, so that a Slurm or another stage that
# already listens on the usual ones is left alone.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=6817
while in_use "$port" || in_use "$((port + 1))"; do
  port=$((port + 2))
  [ "$port" -lt 6917 ] || fail "no two free ports between 6817 and 6917"
done

socket=$scratch/munge.socket.2
[ ${#socket} -lt 100 ] || fail "the scratch folder's path is too long for a socket: $scratch"
mkdir "$scratch/state" "$scratch/spool"
mungekey -c -k "$scratch/munge.key"
# Everything here runs as root, so the socket need not be reachable by
# others, which munged insists on unless it is forced (the scratch folder
# is 0700).
munged -F --force --key-file="$scratch/munge.key" --socket="$socket" --pid-file="$scratch/munged.pid" \
  --seed-file="$scratch/munged.seed" --log-file=/dev/null >"$scratch/munged.log" 2>&1 &
daemons+=($!)

cat >"$conf" <<EOF
ClusterName=zarvo-ci
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SwitchType=switch/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MinJobAge=600
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
$node_line NodeAddr=127.0.0.1 State=UNKNOWN
PartitionName=ci Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF

# fail_start WHAT: the cluster did not come up; the daemons' logs say why.
fail_start() {
  logs
  fail "$1"
}

deadline=$((SECONDS + 60))
until munge -S "$socket" -n 2>/dev/null | unmunge -S "$socket" >/dev/null 2>&1; do
  kill -0 "${daemons[0]}" 2>/dev/null || fail_start "munged ended at start"
  [ "$SECONDS" -lt "$deadline" ] || fail_start "munged gave no credential within 60 s"
  sleep 0.2
done
# In the foreground (-D) each daemon logs to its standard error and keeps
# the pid it was started with.
slurmctld -D -f "$conf" >"$scratch/slurmctld.log" 2>&1 &
daemons+=($!)
slurmd -D -f "$conf" >"$scratch/slurmd.log" 2>&1 &
daemons+=($!)
until [ "$(sinfo -h -n "$node" -o %T 2>/dev/null)" = idle ]; do
  kill -0 "${daemons[1]}" 2>/dev/null || fail_start "slurmctld ended at start"
  kill -0 "${daemons[2]}" 2>/dev/null || fail_start "slurmd ended at start"
  [ "$SECONDS" -lt "$deadline" ] ||
    fail_start "node $node was not idle within 60 s: $(sinfo -h -n "$node" -o %T 2>&1)"
  sleep 0.2
done
echo "+ slurm: node $node idle with $cpus CPUs, controller on port $port"

# await SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
await() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "gave up after $limit s waiting for $what"
    sleep 0.2
  done
}

# ids NAME: the ids of the jobs of that name the controller knows, ended or not.
ids() {
  scontrol -o show job 2>/dev/null | awk -v want="JobName=$1" '$2 == want { sub(/^JobId=/, "", $1); print $1 }'
}
# running NAME...: some job of one of these names is pending or running.
running() {
  local IFS=,
  [ -n "$(squeue -h -n "$*" -o %A)" ]
}
ended() { ! running "$@"; }
has_job() { [ -n "$(ids "$1")" ]; }
has_file() { [ -s "$1" ]; }

# A cluster job: appends its name, Slurm job id, start and end time to LOG in
# one short write, so that jobs side by side do not mix their records. With
# PARTNER it first waits, for a minute at most, until the job of that name has
# started, and records whether it saw it.
cat >"$scratch/job.sh" <<'EOF'
#!/bin/sh
# job.sh LOG NAME SECONDS [PARTNER]
start=$(date +%s.%N)
: >"started.$2"
seen=-
if [ -n "$4" ]; then
  seen=alone
  i=0
  while [ "$i" -lt 600 ]; do
    if [ -e "started.$4" ]; then seen=together; break; fi
    sleep 0.1
    i=$((i + 1))
  done
fi
sleep "$3"
echo "$2 ${SLURM_JOB_ID:-none} $start $(date +%s.%N) $seen" >>"$1"
EOF
chmod +x "$scratch/job.sh"

# want_queue LINE...: the queue file once every line has run.
want_queue() {
  local line
  for line in "$@"; do printf '%-200s\n' "**$line"; done
}

# The record of NAME in LOG, which must be its only one.
record() {
  local n
  n=$(awk -v name="$2" '$1 == name' "$1" | wc -l)
  [ "$n" -eq 1 ] || fail "$2 ran $n times, not once: $(cat "$1")"
  awk -v name="$2" '$1 == name' "$1"
}

# 1. Lines that wait for their cluster job (srun, sbatch --wait) keep the
# queue serial: one job at a time, in queue order, each once, and the runner
# prints and leaves what it would on one machine.
check_serial() {
  local dir=$scratch/serial
  mkdir "$dir"
  local lines=(
    "srun -J serial1 ../job.sh ran.log serial1 0.5"
    "sbatch --wait -J serial2 -o serial2.out ../job.sh ran.log serial2 0.5"
    "srun -J serial3 -n 1 ../job.sh ran.log serial3 0.5"
    "sbatch --wait -J serial4 -o serial4.out --wrap '../job.sh ran.log serial4 0.5'"
  )
  printf '%s\n' "${lines[@]}" >"$dir/zarvo_batch.lst"
  local status=0
  (cd "$dir" && "$bin" >out 2>err </dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "serial: the runner ended with status $status: $(cat "$dir/err")"
  [ "$(wc -l <"$dir/ran.log")" -eq ${#lines[@]} ] || fail "serial: not one record per line: $(cat "$dir/ran.log")"
  local i name rec id start end last_id=0 last_end=0 want_out=""
  for i in "${!lines[@]}"; do
    name=serial$((i + 1))
    rec=$(record "$dir/ran.log" "$name")
    read -r _ id start end _ <<<"$rec"
    [ "$(ids "$name")" = "$id" ] || fail "serial: $name is not the one job $id of its name: $(ids "$name")"
    [ "$id" -gt "$last_id" ] || fail "serial: $name (job $id) was submitted before the line above it"
    awk -v a="$last_end" -v b="$start" 'BEGIN { exit !(b >= a) }' ||
      fail "serial: $name started at $start, before the job above it ended at $last_end"
    last_id=$id
    last_end=$end
    want_out+=$(printf '**%-200s' "${lines[i]}")$'\n'
    case ${lines[i]} in sbatch*) want_out+="Submitted batch job $id"$'\n' ;; esac
  done
  printf '%s' "$want_out" | cmp -s - "$dir/out" || fail "serial: standard output differs:
$(diff <(printf '%s' "$want_out") "$dir/out" | cut -c1-120)"
  want_queue "${lines[@]}" | cmp -s - "$dir/zarvo_batch.lst" || fail "serial: the queue file differs:
$(cut -c1-120 "$dir/zarvo_batch.lst")"
  echo "ok: serial: ${#lines[@]} cluster jobs ran one at a time, in queue order, each once"
}

# 2. Plain sbatch lines only submit: each job is submitted once and in order,
# and the node runs them side by side, as many as its CPUs hold. A kill -9 of
# the runner while a line runs, and a new runner, submit none twice.
check_fanout() {
  local dir=$scratch/fanout
  mkdir "$dir"
  # Each job takes half the node, so that the CPUs, not the jobs, are few.
  local width=$((cpus / 2 > 0 ? cpus / 2 : 1))
  local slots=$((cpus / width)) n=6 lines=() i
  for i in $(seq "$n"); do
    lines+=("sbatch -J fan$i -o fan$i.out -c $width ../job.sh ran.log fan$i 1")
  done
  # The first job waits to see the second started; the third line is slow, so
  # that the runner is killed in its middle, after the third submission.
  lines[0]+=" fan2"
  lines[2]+="; sleep 5"
  printf '%s\n' "${lines[@]}" >"$dir/zarvo_batch.lst"

  (cd "$dir" && exec setsid "$bin" >out1 2>err1 </dev/null) &
  runners+=($!)
  await 60 "the runner to submit fan3" has_job fan3
  # The whole group: the runner and the shell of the slow line.
  kill -9 -- "-${runners[0]}"
  wait "${runners[0]}" 2>/dev/null || true
  runners=()
  [ -z "$(ids fan4)" ] || fail "fanout: fan4 was submitted before the kill, while the line above it ran"
  [ "$(grep -c '^\*\*' "$dir/zarvo_batch.lst")" -eq 3 ] ||
    fail "fanout: after the kill the queue does not hold three lines done: $(cut -c1-100 "$dir/zarvo_batch.lst")"

  local status=0
  (cd "$dir" && "$bin" >out2 2>err2 </dev/null) || status=$?
  [ "$status" -eq 0 ] || fail "fanout: the second runner ended with status $status: $(cat "$dir/err2")"
  await 120 "the fan jobs to end" ended $(seq -f 'fan%g' "$n")

  local name id rec rid seen most last_id=0 want1="" want2="" entry
  for i in $(seq "$n"); do
    name=fan$i
    id=$(ids "$name")
    [ "$(printf '%s\n' "$id" | grep -c .)" -eq 1 ] || fail "fanout: $name was submitted not once but as: $id"
    [ "$id" -gt "$last_id" ] || fail "fanout: $name (job $id) was submitted before the line above it"
    last_id=$id
    rec=$(record "$dir/ran.log" "$name")
    read -r _ rid _ <<<"$rec"
    [ "$rid" = "$id" ] || fail "fanout: $name ran as job $rid, not as its job $id"
    entry=$(printf '**%-200s' "${lines[i - 1]}")$'\n'"Submitted batch job $id"$'\n'
    if [ "$i" -le 3 ]; then want1+=$entry; else want2+=$entry; fi
  done
  [ "$(scontrol -o show job | grep -c ' JobName=fan')" -eq "$n" ] || fail "fanout: more fan jobs than lines"
  printf '%s' "$want1" | cmp -s - "$dir/out1" || fail "fanout: the killed runner's output differs:
$(diff <(printf '%s' "$want1") "$dir/out1" | cut -c1-120)"
  printf '%s' "$want2" | cmp -s - "$dir/out2" || fail "fanout: the second runner's output differs:
$(diff <(printf '%s' "$want2") "$dir/out2" | cut -c1-120)"
  want_queue "${lines[@]}" | cmp -s - "$dir/zarvo_batch.lst" || fail "fanout: the queue file differs:
$(cut -c1-120 "$dir/zarvo_batch.lst")"

  # Side by side: fan1 saw fan2 start. Never more at once than the CPUs
  # hold: a job's record ends before its CPUs are free, so counting by the
  # records can only count too few.
  if [ "$slots" -ge 2 ]; then
    rec=$(record "$dir/ran.log" fan1)
    read -r _ _ _ _ seen <<<"$rec"
    [ "$seen" = together ] || fail "fanout: fan1 ran alone for a minute; Slurm did not run fan2 beside it"
  else
    echo "fanout: a node of $cpus CPU cannot run two jobs side by side; that part is left out"
  fi
  most=$(awk '{ s[NR] = $3; e[NR] = $4 }
    END { for (i = 1; i <= NR; i++) { n = 0; for (j = 1; j <= NR; j++) if (s[j] <= s[i] && s[i] < e[j]) n++
          if (n > most) most = n }
          print most }' "$dir/ran.log")
  [ "$most" -le "$slots" ] || fail "fanout: $most jobs of $width CPUs ran at once on $cpus CPUs"
  echo "ok: fanout: $n jobs submitted once each across a kill -9, up to $most of $slots at once"
}

# 3. The runner as a cluster job of its own runs its queue inside the
# allocation, and a second one for the same directory is refused.
check_inside() {
  if [ "$cpus" -lt 2 ]; then
    echo "inside: a node of $cpus CPU cannot run a second runner job beside the first; left out"
    return 0
  fi
  local dir=$scratch/inside
  mkdir "$dir"
  # The middle line holds the first runner until the second has been tried.
  local lines=(
    'echo "$SLURM_JOB_ID" >> first.log'
    'i=0; while [ ! -e release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done'
    'echo "$SLURM_JOB_ID" >> last.log'
  )
  printf '%s\n' "${lines[@]}" >"$dir/zarvo_batch.lst"
  local wrap
  wrap="cd $(printf '%q' "$dir") && $(printf '%q' "$bin"); echo \"runner status \$?\""
  local first second
  first=$(cd "$dir" && sbatch --parsable -J inside1 -o inside1.out --wrap "$wrap")
  first=${first%%;*}
  await 60 "the first runner's job to run the first line" has_file "$dir/first.log"
  second=$(cd "$dir" && sbatch --parsable -J inside2 -o inside2.out --wrap "$wrap")
  second=${second%%;*}
  await 60 "the second runner's job to end" ended inside2
  : >"$dir/release"
  await 60 "the first runner's job to end" ended inside1

  grep -qx 'runner status 52' "$dir/inside2.out" &&
    grep 'severe (52): ' "$dir/inside2.out" | grep -q 'in use by another runner' ||
    fail "inside: a second runner for the same directory (job $second) was not refused by the one-runner
lock, which ends it with status 52 and 'severe (52): ... in use by another runner'. Its output:
$(cut -c1-160 "$dir/inside2.out")"
  [ "$(cat "$dir/first.log")" = "$first" ] && [ "$(cat "$dir/last.log" 2>/dev/null)" = "$first" ] ||
    fail "inside: the lines were not run once each by job $first:
first.log: $(cat "$dir/first.log"); last.log: $(cat "$dir/last.log" 2>/dev/null)"
  grep -qx 'runner status 0' "$dir/inside1.out" ||
    fail "inside: the runner in job $first did not end with 0: $(cut -c1-120 "$dir/inside1.out")"
  want_queue "${lines[@]}" | cmp -s - "$dir/zarvo_batch.lst" || fail "inside: the queue file differs:
$(cut -c1-120 "$dir/zarvo_batch.lst")"
  echo "ok: inside: the runner ran its queue as job $first; job $second for the same directory was refused"
}

check_serial
check_fanout
check_inside
