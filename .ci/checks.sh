# The checks that take seconds, run before anything long so that a slip in
# style or in the documents fails at once: the sources against .clang-format,
# the manual page's lint, the OrFail names against the calls they make, and
# the tests that hold the README and the manual page to the code's tables
# (built alone, without the runner).
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "checks: $*" >&2
  exit 1
}

echo "+ clang-format --dry-run --Werror (every tracked *.cpp and *.hpp)"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror ||
  fail "sources differ from .clang-format; run clang-format -i on the files above"

bash .ci/man-lint.sh || fail "mend the manual page as mandoc says above"

bash .ci/orfail-names.sh build-checks-names || fail "the OrFail names above disagree with what the calls do"

echo "+ the documents' tests (tests/docs)"
cmake -S . -B build-checks -DZARVO_WERROR=ON >/dev/null
cmake --build build-checks -j "$(nproc)" --target doc_tests >/dev/null
ctest --test-dir build-checks --output-on-failure -L docs
