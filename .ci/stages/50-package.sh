# The runner as a user gets it: a manual page free of warnings, an install
# that honours the prefix and DESTDIR, and a Debian package whose binary runs
# a queue straight from the unpacked tree.
set -euo pipefail

fail() {
  echo "50-package: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "+ mandoc -Tlint -W warning doc/zarvo_executor.1"
lint_status=0
lint=$(mandoc -Tlint -W warning doc/zarvo_executor.1 2>&1) || lint_status=$?
[ -z "$lint" ] && [ "$lint_status" -eq 0 ] || fail "the manual page has warnings:
$lint"

# Tests off: this stage is about what gets shipped, and the tests have run.
# The prefix is not /usr, so that the package's own /usr is seen to win.
cmake -S . -B build-package -DZARVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/opt/zarvo >/dev/null
cmake --build build-package -j "$(nproc)"

DESTDIR="$scratch/stage" cmake --install build-package >/dev/null
for f in bin/zarvo_executor share/man/man1/zarvo_executor.1 share/doc/zarvo-executor/copyright; do
  [ -f "$scratch/stage/opt/zarvo/$f" ] || fail "cmake --install did not place $f under the prefix"
done
[ -x "$scratch/stage/opt/zarvo/bin/zarvo_executor" ] || fail "the installed binary is not executable"

# A package left by an earlier run would hide a failure to make this one.
rm -f build-package/zarvo-executor_*.deb
(cd build-package && cpack -G DEB >/dev/null)
debs=(build-package/zarvo-executor_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
echo "+ built $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvo-executor ] || fail "Package: $(field Package)"
field Version | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+' || fail "Version: $(field Version)"
[ "$(field Maintainer)" = "zarvo_executor developers <zarvo@localhost>" ] || fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Depends | grep -q 'libc6 (>= ' || fail "Depends lacks a versioned libc6: $(field Depends)"
description=$(field Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = "serial job queue runner for the shell" ] ||
  fail "Description synopsis: $description"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no long text"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/zarvo_executor usr/share/man/man1/zarvo_executor.1; do
  [ -f "$root/$f" ] || fail "the package holds no /$f"
done
grep -q '^License: Expat$' "$root/usr/share/doc/zarvo-executor/copyright" ||
  fail "the package's copyright file names no license"
cmp -s doc/zarvo_executor.1 "$root/usr/share/man/man1/zarvo_executor.1" ||
  fail "the packaged manual page differs from doc/zarvo_executor.1"

# A small queue: a done line that must not run, a job, and a job that
# appends a further line, which the run must pick up.
queue="$root/queue"
mkdir "$queue"
{
  echo '** echo must-not-run'
  echo 'echo one'
  echo "echo 'echo two' >> zarvo_batch.lst"
} >"$queue/zarvo_batch.lst"
status=0
(cd "$queue" && "$root/usr/bin/zarvo_executor" >"$scratch/out" 2>"$scratch/err" </dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the packaged binary ended with status $status: $(cat "$scratch/err")"
[ ! -s "$scratch/err" ] || fail "the packaged binary wrote to standard error: $(cat "$scratch/err")"
{
  printf '**%-200s\n' 'echo one'
  echo one
  printf '**%-200s\n' "echo 'echo two' >> zarvo_batch.lst"
  printf '**%-200s\n' 'echo two'
  echo two
} >"$scratch/want-out"
cmp "$scratch/want-out" "$scratch/out" || fail "standard output differs: $(cat "$scratch/out")"
# The last pass reads the marked lines back and writes them at 200 columns.
{
  printf '%-200s\n' '** echo must-not-run'
  printf '%-200s\n' '**echo one'
  printf '%-200s\n' "**echo 'echo two' >> zarvo_batch.lst"
  printf '%-200s\n' '**echo two'
} >"$scratch/want-queue"
cmp "$scratch/want-queue" "$queue/zarvo_batch.lst" || fail "the queue file differs: $(cat "$queue/zarvo_batch.lst")"
[ ! -e "$queue/tmp_zarvo_batch.lst" ] || fail "tmp_zarvo_batch.lst was left behind"
echo "package: $deb installs, unpacks and runs a queue"
