# The whole test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Every report ends the process that made it and
# is also written to a log file, so a report from a runner whose standard
# error no test reads still fails the stage. The soak is left to the plain
# builds: instrumented it would take most of the CI time, and the kill and
# append tests go through the same paths.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."
# With clang++, whose sanitizer runtime the fuzz stage uses too; g++ builds
# it as well (-DZARVO_SANITIZE=ON alone).
cmake -S . -B build-asan -DZARVO_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ -DZARVO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# Runners that a test starts as an ordinary user write their reports here too.
chmod 1777 "$reports"
# SIGBUS stays the program's own: the runner leaves it at its default, and a
# test checks that it ends the runner silently.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:handle_sigbus=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE soak || status=$?
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  # A test that limits the address space on purpose leaves the runtime no
  # room for its shadow memory; that process never started, and the test
  # knows it. Anything else is a finding.
  if [ "$(grep -c . "$f")" -le 2 ] && grep -q 'ReserveShadowMemoryRange failed' "$f"; then continue; fi
  echo "== sanitizer report $f" >&2
  cat "$f" >&2
  status=1
done
exit "$status"
