# Each libFuzzer target for about a minute, from its committed seed corpus.
# A crash, a sanitizer report or a mismatch with the target's model ends the
# target with a failure and fails the stage; the input that did it is shown.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."
cmake -S . -B build-fuzz -DZARVO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DZARVO_FUZZ=ON -DZARVO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target names_fuzz record_reader_fuzz

for target in names_fuzz record_reader_fuzz; do
  # New inputs go to a scratch folder, so the committed corpus stays as it is.
  scratch=$(mktemp -d)
  echo "-- $target"
  if ! "build-fuzz/fuzz/$target" -max_total_time=60 -timeout=20 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$target-" "$scratch" "fuzz/corpus/$target" 2>"build-fuzz/$target.log"; then
    tail -n 60 "build-fuzz/$target.log" >&2
    for input in build-fuzz/"$target"-*; do
      [ -e "$input" ] || continue
      echo "== $input" >&2
      od -A d -c "$input" | head -n 40 >&2
    done
    rm -rf "$scratch"
    exit 1
  fi
  grep '^stat::' "build-fuzz/$target.log"
  rm -rf "$scratch"
done
