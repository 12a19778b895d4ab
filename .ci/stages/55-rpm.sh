# The RPM package, as an RPM-based distribution builds it, here with
# Debian's rpm: the block of doc/building.md as written (rpmbuild -ba from
# packaging/rpm/zarvo-executor.spec and a tarball of the committed tree, then
# rpmlint), with no rpmlint error, and the binary taken out of the package
# with rpm2cpio | cpio running a queue.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."

fail() {
  echo "55-rpm: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
recipe=packaging/rpm/zarvo-executor.spec

# One version everywhere: the build, the Debian changelog and the RPM recipe.
version=$(sed -nE 's/^project\(zarvo_executor VERSION ([0-9.]+) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(sed -nE 's/^Version: +//p' "$recipe")" = "$version" ] || fail "$recipe is not for version $version"
[ "$(dpkg-parsechangelog -S Version)" = "$version" ] || fail "debian/changelog is not for version $version"

# The build and the lint exactly as doc/building.md gives them, run as
# written in a home of their own (~/rpmbuild there): the package of the
# committed tree (git archive HEAD), with --nodeps, as the machine's packages
# are Debian's, which rpm's database does not list, and a packager, which
# is the builder's to name, so that rpmlint finds no no-packager-tag.
block=$(sed -n '/^<!-- rpm-build -->$/,/^```$/p' doc/building.md | sed '1,2d;$d')
[ -n "$block" ] || fail "doc/building.md has no block under <!-- rpm-build -->"
home=$scratch/home
mkdir -p "$home"
echo "%_smp_mflags -j$(nproc)" >"$home/.rpmmacros"
echo "+ the block of doc/building.md, with HOME=$home"
printf '%s\n' "$block"
status=0
(HOME=$home bash -e -c "$block") >"$scratch/build.log" 2>&1 || status=$?
grep -E '^[0-9]+% tests passed' "$scratch/build.log" || { tail -n 80 "$scratch/build.log" >&2; fail "%check ran no tests"; }
rpms=("$home"/rpmbuild/RPMS/*/zarvo-executor-"$version"-*.rpm)
srpms=("$home"/rpmbuild/SRPMS/zarvo-executor-"$version"-*.src.rpm)
[ ${#rpms[@]} -eq 1 ] && [ -f "${rpms[0]}" ] || fail "rpmbuild made no single package: ${rpms[*]}"
[ ${#srpms[@]} -eq 1 ] && [ -f "${srpms[0]}" ] || fail "rpmbuild made no single source package: ${srpms[*]}"
rpm=${rpms[0]}
echo "+ built $(basename "$rpm") ($(stat -c %s "$rpm") bytes) and $(basename "${srpms[0]}")"

# Errors fail; the warnings are shown. Those that remain come from this
# rpm on Debian (its brp-compress fails under dash, its brp-strip strips only
# the debug information) and from a project with no URL.
grep -E ': [EW]: ' "$scratch/build.log" || true
grep -E '[0-9]+ errors' "$scratch/build.log" || fail "the block ran no rpmlint"
[ "$status" -eq 0 ] && ! grep -q ': E: ' "$scratch/build.log" ||
  { tail -n 80 "$scratch/build.log" >&2; fail "the block of doc/building.md failed (status $status) or rpmlint reports errors"; }
! grep -q 'no-packager-tag' "$scratch/build.log" || fail "rpmlint reports no-packager-tag"
[ "$(rpm -qp --qf '%{PACKAGER}' "$rpm")" != "(none)" ] || fail "the package names no packager"

files=$(rpm -qlp "$rpm")
for f in /usr/bin/zarvo_executor /usr/bin/zarvo_status /usr/bin/zarvo_add "/usr/share/licenses/zarvo-executor-$version/LICENSE" \
  "/usr/share/doc/zarvo-executor-$version/README.md" "/usr/share/doc/zarvo-executor-$version/examples/zarvo_batch.lst" \
  "/usr/share/doc/zarvo-executor-$version/building.md" "/usr/share/doc/zarvo-executor-$version/guarantees.md" \
  "/usr/share/doc/zarvo-executor-$version/history.md" "/usr/share/doc/zarvo-executor-$version/performance.md"; do
  printf '%s\n' "$files" | grep -qxF "$f" || fail "the package holds no $f"
done
for name in zarvo_executor zarvo_status zarvo_add; do
  printf '%s\n' "$files" | grep -Eqx "/usr/share/man/man1/$name\\.1(\\.[a-z0-9]+)?" ||
    fail "the package holds no manual page of $name"
done

# Out of the package without installing it, onto a queue: a done line that
# must not run, a job, and a job that appends a further line, which the run
# must pick up.
root=$scratch/root
mkdir "$root"
(cd "$root" && rpm2cpio "$rpm" | cpio -idm --quiet)
# No program loads the C++ library: every start would pay for it.
for name in zarvo_executor zarvo_status zarvo_add; do
  ! LC_ALL=C readelf -dW "$root/usr/bin/$name" | grep -E 'Shared library: \[lib(stdc\+\+|m)\.so' ||
    fail "the packaged $name loads the C++ library"
done
queue=$scratch/queue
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
cmp -s "$scratch/want-out" "$scratch/out" || fail "standard output differs: $(cat "$scratch/out")"
! grep -qv '^\*\*' "$queue/zarvo_batch.lst" || fail "lines left pending: $(cat "$queue/zarvo_batch.lst")"
[ "$(grep -c . "$queue/zarvo_batch.lst")" -eq 4 ] || fail "the queue file differs: $(cat "$queue/zarvo_batch.lst")"
echo "rpm: $(basename "$rpm") builds, passes rpmlint, and its binary runs a queue"
