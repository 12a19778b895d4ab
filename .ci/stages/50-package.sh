# The runner as a user gets it: an install that honours the prefix and
# DESTDIR, and the Debian source and binary packages as a distribution builds
# them (dpkg-buildpackage, debhelper), which lintian accepts, which build
# byte for byte the same again at another path and time, whose stripped
# binary still names its routines in a trace, and whose autopkgtest passes
# against the packages installed.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."

fail() {
  echo "50-package: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
# The autopkgtest installs the package on this machine; it goes again at the
# end unless it was there before.
preinstalled=no
dpkg-query -W -f='${Status}' zarvo-executor 2>/dev/null | grep -q 'install ok installed' && preinstalled=yes
cleanup() {
  rm -rf "$scratch"
  if [ "$preinstalled" = no ] && dpkg-query -W -f='${Status}' zarvo-executor 2>/dev/null | grep -q 'install ok installed'; then
    dpkg --purge zarvo-executor >/dev/null
  fi
}
trap cleanup EXIT

bash .ci/man-lint.sh || fail "the manual page has lint messages"

# What readelf says of a file, in the C locale.
sections() { LC_ALL=C readelf -SW "$1" 2>/dev/null | sed -nE 's/^ *\[ *[0-9]+\] ([^ ]+) .*/\1/p'; }
has_section() { sections "$1" | grep -qxF -- "$2"; }
needed() { LC_ALL=C readelf -dW "$1" | sed -n 's/.*(NEEDED) *Shared library: //p'; }
segments() { LC_ALL=C readelf -lW "$1" | grep -E '^ +(LOAD|INTERP|DYNAMIC|GNU_RELRO|GNU_STACK) '; }
build_id() { LC_ALL=C readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: //p'; }

# A plain install keeps the binary as built, debug information and all: a
# developer's build is not a package. --strip strips it. Tests off: this
# part is about what gets installed.
cmake -S . -B build-package -DZARVO_WERROR=ON -DZARVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/opt/zarvo >/dev/null
cmake --build build-package -j "$(nproc)" >/dev/null
DESTDIR="$scratch/stage" cmake --install build-package >/dev/null
for f in bin/zarvo_executor share/man/man1/zarvo_executor.1 bin/zarvo_status share/man/man1/zarvo_status.1 \
  bin/zarvo_add share/man/man1/zarvo_add.1; do
  [ -f "$scratch/stage/opt/zarvo/$f" ] || fail "cmake --install did not place $f under the prefix"
done
installed=$scratch/stage/opt/zarvo/bin/zarvo_executor
[ -x "$installed" ] || fail "the installed binary is not executable"
has_section "$installed" .debug_info && has_section "$installed" .symtab ||
  fail "cmake --install stripped the binary"
DESTDIR="$scratch/stripped" cmake --install build-package --strip >/dev/null
! has_section "$scratch/stripped/opt/zarvo/bin/zarvo_executor" .debug_info ||
  fail "cmake --install --strip left the debug information in the binary"

# The tracked files as they stand, so that nothing of an earlier build in
# this tree goes into the source package.
export_tree() {
  mkdir -p "$1"
  git ls-files -z | tar -c --null -T - | tar -x -C "$1"
}
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
# The first build runs the tests as debhelper does; the second, at another
# path and some time later, leaves them out: they change no byte shipped.
first=$scratch/first/zarvo-executor-$version
export_tree "$first"
echo "+ dpkg-buildpackage -us -uc in $first"
(cd "$first" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc >../build.log 2>&1) ||
  { tail -n 80 "$scratch/first/build.log" >&2; fail "dpkg-buildpackage failed"; }
grep -E '^[0-9]+% tests passed' "$scratch/first/build.log" || fail "the package build ran no tests"
second=$scratch/elsewhere/at/another/depth/zarvo-executor-$version
export_tree "$second"
echo "+ dpkg-buildpackage -us -uc in $second, without the tests"
(cd "$second" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc >../build.log 2>&1) ||
  { tail -n 80 "$(dirname "$second")/build.log" >&2; fail "the second dpkg-buildpackage failed"; }

out=$scratch/first
deb=$out/zarvo-executor_${version}_$arch.deb
ddeb=$out/zarvo-executor-dbgsym_${version}_$arch.deb
changes=$out/zarvo-executor_${version}_$arch.changes
for f in "$deb" "$ddeb" "$changes" "$out/zarvo-executor_$version.dsc"; do
  [ -f "$f" ] || fail "dpkg-buildpackage made no $(basename "$f")"
done
for f in "$deb" "$ddeb"; do
  cmp -s "$f" "$(dirname "$second")/$(basename "$f")" ||
    fail "$(basename "$f") differs between the two builds: the build is not reproducible"
done
echo "+ built $(basename "$deb") ($(stat -c %s "$deb") bytes) and $(basename "$ddeb") ($(stat -c %s "$ddeb") bytes), the same bytes twice"

# As a distribution checks what it takes: lintian finds no error and no
# warning in the source and binary packages. Its informational notes are
# shown, not judged.
echo "+ $(lintian --version) on $(basename "$changes")"
lint_status=0
lint=$(lintian --display-info --fail-on error,warning "$changes" 2>"$scratch/lintian-err") || lint_status=$?
[ -z "$lint" ] || printf '%s\n' "$lint"
[ "$lint_status" -eq 0 ] && ! printf '%s\n' "$lint" | grep -q '^[EW]: ' ||
  fail "lintian finds fault with the packages (status $lint_status): $(cat "$scratch/lintian-err")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvo-executor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
field Depends | grep -q 'libc6 (>= ' || fail "Depends lacks a versioned libc6: $(field Depends)"
debug_field() { dpkg-deb -f "$ddeb" "$1"; }
[ "$(debug_field Package)" = zarvo-executor-dbgsym ] || fail "debug package: Package: $(debug_field Package)"
[ "$(debug_field Depends)" = "zarvo-executor (= $version)" ] || fail "debug package: Depends: $(debug_field Depends)"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/zarvo_executor usr/share/man/man1/zarvo_executor.1.gz usr/bin/zarvo_status \
  usr/share/man/man1/zarvo_status.1.gz usr/bin/zarvo_add usr/share/man/man1/zarvo_add.1.gz \
  usr/share/doc/zarvo-executor/copyright \
  usr/share/doc/zarvo-executor/history.md.gz \
  usr/share/doc/zarvo-executor/changelog.gz; do
  [ -f "$root/$f" ] || fail "the package holds no /$f"
done
gzip -dc "$root/usr/share/doc/zarvo-executor/changelog.gz" | head -n 1 | grep -q "^zarvo-executor ($version)" ||
  fail "the package's changelog is not debian/changelog"
# The README and the pages it links to, compressed where debhelper does.
for f in README.md building.md guarantees.md history.md performance.md; do
  [ -f "$root/usr/share/doc/zarvo-executor/$f" ] || [ -f "$root/usr/share/doc/zarvo-executor/$f.gz" ] ||
    fail "the package holds no /usr/share/doc/zarvo-executor/$f"
done
grep -q '^License: Expat$' "$root/usr/share/doc/zarvo-executor/copyright" ||
  fail "the package's copyright file names no license"
for name in zarvo_executor zarvo_status zarvo_add; do
  gzip -dc "$root/usr/share/man/man1/$name.1.gz" | cmp -s - "doc/$name.1" ||
    fail "the packaged manual page is not doc/$name.1"
  [ "$(MANPATH="$root/usr/share/man" man -w "$name")" = "$root/usr/share/man/man1/$name.1.gz" ] ||
    fail "man does not find the packaged page of $name"
done
page=$root/usr/share/man/man1/zarvo_executor.1.gz
found=$(MANPATH="$root/usr/share/man" man -w zarvo_executor) || fail "man does not find the packaged page"
[ "$found" = "$page" ] || fail "man finds $found, not the packaged page"
man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "man -l shows no NAME section of the packaged page"

# Stripped as a distribution ships a program, with the routines' symbols
# kept compressed for the trace; what it loads at start is what the build
# loads: the same libraries, the same segments. The reference is the
# package build's own binary, before debhelper stripped it.
built=$(echo "$first"/obj-*/zarvo_executor)
[ -x "$built" ] || fail "the package build left no binary in its build folder"
packaged=$root/usr/bin/zarvo_executor
file -b "$packaged" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$packaged")"
for s in .symtab .debug_info .debug_line .comment; do
  ! has_section "$packaged" "$s" || fail "the packaged binary keeps $s"
done
has_section "$packaged" .gnu_debugdata || fail "the packaged binary has no .gnu_debugdata"
[ "$(needed "$packaged")" = "$(needed "$built")" ] ||
  fail "the packaged binary needs $(needed "$packaged" | tr '\n' ' '), the build $(needed "$built" | tr '\n' ' ')"
[ "$(segments "$packaged")" = "$(segments "$built")" ] || fail "the packaged binary's segments differ from the build's"
# The runner uses the C++ library only where it compiles to nothing at run
# time; loading libstdc++ and libm would cost every start about 500 KiB of
# resident memory (one throwing std::string_view::substr was enough).
! needed "$packaged" | grep -q -E '^lib(stdc\+\+|m)\.so' ||
  fail "the packaged binary needs $(needed "$packaged" | tr '\n' ' ')"

# zarvo_status, beside it, as small at start: stripped, the same libraries
# as its build and none of the C++ library's; it reads an empty directory.
built_status=$(echo "$first"/obj-*/zarvo_status)
status_packaged=$root/usr/bin/zarvo_status
[ -x "$built_status" ] || fail "the package build left no zarvo_status in its build folder"
file -b "$status_packaged" | grep -q ', stripped' || fail "the packaged zarvo_status is not stripped"
[ "$(needed "$status_packaged")" = "$(needed "$built_status")" ] ||
  fail "the packaged zarvo_status needs $(needed "$status_packaged" | tr '\n' ' '), the build $(needed "$built_status" | tr '\n' ' ')"
! needed "$status_packaged" | grep -q -E '^lib(stdc\+\+|m)\.so' ||
  fail "the packaged zarvo_status needs $(needed "$status_packaged" | tr '\n' ' ')"
mkdir "$scratch/empty"
[ "$("$status_packaged" --tsv "$scratch/empty" | head -n 1)" = "$(printf 'queue\tnone')" ] ||
  fail "the packaged zarvo_status does not report an empty directory"

# zarvo_add too: it starts at every line added.
built_add=$(echo "$first"/obj-*/zarvo_add)
add_packaged=$root/usr/bin/zarvo_add
[ -x "$built_add" ] || fail "the package build left no zarvo_add in its build folder"
file -b "$add_packaged" | grep -q ', stripped' || fail "the packaged zarvo_add is not stripped"
[ "$(needed "$add_packaged")" = "$(needed "$built_add")" ] ||
  fail "the packaged zarvo_add needs $(needed "$add_packaged" | tr '\n' ' '), the build $(needed "$built_add" | tr '\n' ' ')"
! needed "$add_packaged" | grep -q -E '^lib(stdc\+\+|m)\.so' ||
  fail "the packaged zarvo_add needs $(needed "$add_packaged" | tr '\n' ' ')"

# The debug package holds the debug file under the build id the binary
# carries, and none of the routines' table.
both="$scratch/both"
dpkg -x "$deb" "$both"
dpkg -x "$ddeb" "$both"
id=$(build_id "$packaged")
[ -n "$id" ] || fail "the packaged binary has no build id"
# One for each program: the runner's, zarvo_status's and zarvo_add's, whose
# debug files are there too.
status_id=$(build_id "$status_packaged")
[ -n "$status_id" ] || fail "the packaged zarvo_status has no build id"
add_id=$(build_id "$add_packaged")
[ -n "$add_id" ] || fail "the packaged zarvo_add has no build id"
[ "$(debug_field Build-Ids | tr ' ' '\n' | sort | tr '\n' ' ')" = "$(printf '%s\n' "$id" "$status_id" "$add_id" | sort | tr '\n' ' ')" ] ||
  fail "debug package: Build-Ids: $(debug_field Build-Ids), not $id, $status_id and $add_id"
[ -f "$both/usr/lib/debug/.build-id/${status_id:0:2}/${status_id:2}.debug" ] ||
  fail "the debug package has no debug file of zarvo_status"
[ -f "$both/usr/lib/debug/.build-id/${add_id:0:2}/${add_id:2}.debug" ] ||
  fail "the debug package has no debug file of zarvo_add"
debug_file=$both/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -f "$debug_file" ] || fail "the debug package has no /usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
has_section "$debug_file" .debug_info && has_section "$debug_file" .debug_line ||
  fail "the debug file lacks the line tables"
! has_section "$debug_file" .gnu_debugdata ||
  fail "the debug file carries .gnu_debugdata, which the trace would read in place of its lines"

# A failure trace from the packaged binary, provoked by a directory where the
# temporary file goes (status 30). The trace's reader looks for the debug
# file under the system's /usr/lib/debug/.build-id/ only, so each run sits in
# a private mount namespace that ends with it, leaving the machine as it was:
# with /usr/lib/debug empty for the main package alone, and with the unpacked
# debug package laid over /usr/lib for both installed. The build's own
# unstripped binary is the reference.
if [ "$(id -u)" -eq 0 ]; then
  isolated=(unshare --mount)
else
  isolated=(unshare --user --map-root-user --mount)
fi
# alone COMMAND...: runs it with no debug file to be found.
alone() {
  "${isolated[@]}" sh -c 'if [ -d /usr/lib/debug ]; then mount -t tmpfs none /usr/lib/debug || exit 120; fi
    exec "$@"' sh "$@"
}
# installed ROOT COMMAND...: runs it with ROOT's /usr/lib over the system's.
installed() {
  "${isolated[@]}" sh -c 'cd "$1" && mount -t overlay overlay -o lowerdir=usr/lib:/usr/lib /usr/lib || exit 120
    cd "$OLDPWD" && shift && exec "$@"' sh "$@"
}
# A library with line tables, loaded beside the program as libc is where its
# debug package is installed: the reader then takes line tables where there
# are any, and names the program's routines from its symbols.
printf 'int zarvoStageLineTables(void) { return 0; }\n' >"$scratch/lines.c"
${CC:-cc} -g -shared -fPIC -o "$scratch/liblines.so" "$scratch/lines.c"
# provoke NAME COMMAND...: runs COMMAND in a fresh queue that makes it fail.
provoke() {
  local name=$1 dir=$scratch/fail-$1 status=0
  shift
  mkdir -p "$dir/tmp_zarvo_batch.lst"
  echo 'echo must-not-run' >"$dir/zarvo_batch.lst"
  (cd "$dir" && "$@" >"$dir.out" 2>"$dir.err" </dev/null) || status=$?
  [ "$status" -ne 120 ] || return 1
  [ "$status" -eq 30 ] || fail "$name: status $status, not 30: $(cat "$dir.err")"
  [ ! -s "$dir.out" ] || fail "$name: wrote to standard output: $(cat "$dir.out")"
  grep -q "^zarvo: severe (30): open failure, unit 111, file .*/tmp_zarvo_batch.lst$" "$dir.err" ||
    fail "$name: no diagnostic 30: $(cat "$dir.err")"
}
# The routine, line and source of each of the program's frames, without the
# image and the address.
frames() { sed -nE 's/^zarvo_executor +[0-9A-F]{16}  //p' "$scratch/fail-$1.err"; }
# The frames that name a line.
located() { frames "$1" | grep -Ev ' Unknown  Unknown$' || true; }
# The routine of each address, one line each: of the routines a line table
# shows at one address, the last is the one the code there belongs to, and
# the others are inlined into it.
routines() {
  sed -nE 's/^zarvo_executor +([0-9A-F]{16})  (.*[^ ]) +([0-9]+|Unknown)  [^ ]+$/\1 \2/p' "$scratch/fail-$1.err" |
    awk '$1 != pc && pc != "" { print name } { pc = $1; sub(/^[^ ]+ /, ""); name = $0 } END { if (pc != "") print name }'
}
# same_routines RUN: RUN names, address by address, the routines the
# unstripped build names; a symbol gives the name with its namespaces, a line
# table as it was declared.
same_routines() {
  paste -d '|' <(routines unstripped) <(routines "$1") | awk -F'|' '
    { n++ }
    $1 == "" || $2 == "" { bad = 1 }
    $1 != $2 && substr($2, length($2) - length($1) - 1) != "::" $1 && substr($1, length($1) - length($2) - 1) != "::" $2 { bad = 1 }
    END { exit bad || n == 0 }'
}

provoke unstripped "$built"
# The innermost frame is the open's, in files.cpp, and main is among them.
frames unstripped | head -n 1 | grep -Eq ' [0-9]+  files\.cpp$' ||
  fail "the unstripped build's trace does not start with a line of files.cpp: $(cat "$scratch/fail-unstripped.err")"
located unstripped | grep -Eq "^main +[0-9]+  zarvo_executor\.cpp$" ||
  fail "the unstripped build's trace does not locate main: $(cat "$scratch/fail-unstripped.err")"

if ! "${isolated[@]}" true 2>/dev/null; then
  echo "50-package: SKIPPED the packaged traces: ${isolated[*]} is refused here, so no run can be kept from" \
    "the system's debug files or be shown the unpacked ones"
else
  provoke alone alone "$root/usr/bin/zarvo_executor" ||
    fail "cannot mount an empty /usr/lib/debug in a private namespace"
  provoke alone-beside-lines alone env LD_PRELOAD="$scratch/liblines.so" "$root/usr/bin/zarvo_executor" ||
    fail "cannot mount an empty /usr/lib/debug in a private namespace"
  for run in alone alone-beside-lines; do
    same_routines $run || fail "$run: the main package does not name the routines the unstripped build names:
$(cat "$scratch/fail-$run.err")
unstripped:
$(cat "$scratch/fail-unstripped.err")"
    [ -z "$(located $run)" ] || fail "$run: the main package showed lines, from a debug file it should not" \
      "have found: $(cat "$scratch/fail-$run.err")"
  done

  provoke both installed "$both" "$both/usr/bin/zarvo_executor" ||
    fail "cannot lay the unpacked debug package over /usr/lib in a private namespace"
  [ "$(located both)" = "$(located unstripped)" ] && [ "$(frames both | wc -l)" -eq "$(frames unstripped | wc -l)" ] ||
    fail "with the debug package the trace differs from the unstripped build's:
$(cat "$scratch/fail-both.err")
unstripped:
$(cat "$scratch/fail-unstripped.err")"
  echo "package: the trace names the routines with the main package alone, and lines and sources with both"
fi

# The package's own tests (debian/tests) against it installed on this
# machine; the null server runs them here, with no further isolation.
echo "+ autopkgtest $(basename "$changes") -- null"
autopkgtest "$changes" -- null >"$scratch/autopkgtest.log" 2>&1 ||
  { tail -n 60 "$scratch/autopkgtest.log" >&2; fail "autopkgtest failed"; }
sed -n '/@@@@ summary/,$p' "$scratch/autopkgtest.log" | grep -E '^[a-z]' || true
grep -Eq '^queues +PASS' "$scratch/autopkgtest.log" || fail "autopkgtest shows no pass of queues"
echo "package: $(basename "$deb") builds twice the same, passes lintian, installs and passes its autopkgtest"
