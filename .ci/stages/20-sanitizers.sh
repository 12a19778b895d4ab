# The whole test suite once more, built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Every report ends the process that made it and
# is also written to a log file, so a report from a runner whose standard
# error no test reads still fails the stage. The soak is left to the plain
# builds: instrumented, it would take most of the CI time for no new check.
set -euo pipefail
cmake -S . -B build-asan -DZARVO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$(nproc)"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
status=0
ctest --test-dir build-asan --output-on-failure -j "$(nproc)" -LE soak || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
