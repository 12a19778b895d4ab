# Each libFuzzer target for about a minute, from its committed seed corpus.
# A crash, a sanitizer report or a mismatch with the target's model ends the
# target with a failure and fails the stage; the input that did it is shown.
# A target is one process on one core: where there are cores for both, they
# run side by side, each its whole minute, so that the stage takes one
# minute, not two.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."
cmake -S . -B build-fuzz -DZARVO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DZARVO_FUZZ=ON -DZARVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target names_fuzz record_reader_fuzz

targets=(names_fuzz record_reader_fuzz)
# New inputs go to a scratch folder each, so the committed corpus stays as it is.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# fuzz TARGET: runs it its minute, its messages in build-fuzz/TARGET.log.
fuzz() {
  mkdir "$scratch/$1"
  "build-fuzz/fuzz/$1" -max_total_time=60 -timeout=20 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$1-" "$scratch/$1" "fuzz/corpus/$1" 2>"build-fuzz/$1.log"
}

# report TARGET STATUS: its figures, or, where it failed, why and the input.
report() {
  echo "-- $1"
  if [ "$2" -eq 0 ]; then
    grep '^stat::' "build-fuzz/$1.log"
    return 0
  fi
  tail -n 60 "build-fuzz/$1.log" >&2
  for input in build-fuzz/"$1"-*; do
    [ -e "$input" ] || continue
    echo "== $input" >&2
    od -A d -c "$input" | head -n 40 >&2
  done
  return 1
}

failed=0
if [ "$(nproc)" -ge ${#targets[@]} ]; then
  pids=()
  for target in "${targets[@]}"; do
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    status=0
    wait "${pids[i]}" || status=$?
    report "${targets[i]}" "$status" || failed=1
  done
else
  for target in "${targets[@]}"; do
    status=0
    fuzz "$target" || status=$?
    report "$target" "$status" || failed=1
  done
fi
exit "$failed"
