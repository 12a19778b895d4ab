# The runner as a user gets it: a manual page free of warnings, an install
# that honours the prefix and DESTDIR, and a Debian package, with its debug
# package beside it, that lintian accepts, whose stripped binary runs a queue
# straight from the unpacked tree and still names its routines in a trace.
set -euo pipefail

fail() {
  echo "50-package: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bash .ci/man-lint.sh || fail "the manual page has lint messages"

# Tests off: this stage is about what gets shipped, and the tests have run.
# The prefix is not /usr, so that the package's own /usr is seen to win.
cmake -S . -B build-package -DZARVO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/opt/zarvo >/dev/null
cmake --build build-package -j "$(nproc)"
built=build-package/zarvo_executor

# What readelf says of a file, in the C locale.
sections() { LC_ALL=C readelf -SW "$1" 2>/dev/null | sed -nE 's/^ *\[ *[0-9]+\] ([^ ]+) .*/\1/p'; }
has_section() { sections "$1" | grep -qxF -- "$2"; }
needed() { LC_ALL=C readelf -dW "$1" | sed -n 's/.*(NEEDED) *Shared library: //p'; }
segments() { LC_ALL=C readelf -lW "$1" | grep -E '^ +(LOAD|INTERP|DYNAMIC|GNU_RELRO|GNU_STACK) '; }
build_id() { LC_ALL=C readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: //p'; }

# A plain install keeps the binary as built, debug information and all: a
# developer's build is not a package. --strip strips it.
DESTDIR="$scratch/stage" cmake --install build-package >/dev/null
for f in bin/zarvo_executor share/man/man1/zarvo_executor.1.gz share/doc/zarvo-executor/copyright \
  share/doc/zarvo-executor/changelog.Debian.gz; do
  [ -f "$scratch/stage/opt/zarvo/$f" ] || fail "cmake --install did not place $f under the prefix"
done
installed=$scratch/stage/opt/zarvo/bin/zarvo_executor
[ -x "$installed" ] || fail "the installed binary is not executable"
has_section "$installed" .debug_info && has_section "$installed" .symtab ||
  fail "cmake --install stripped the binary"
DESTDIR="$scratch/stripped" cmake --install build-package --strip >/dev/null
! has_section "$scratch/stripped/opt/zarvo/bin/zarvo_executor" .debug_info ||
  fail "cmake --install --strip left the debug information in the binary"

# Packages left by an earlier run would hide a failure to make these.
rm -f build-package/zarvo-executor_*.deb build-package/zarvo-executor-dbgsym_*.ddeb
(cd build-package && cpack -G DEB >/dev/null)
debs=(build-package/zarvo-executor_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single package: ${debs[*]}"
deb=${debs[0]}
ddebs=(build-package/zarvo-executor-dbgsym_*.ddeb)
[ ${#ddebs[@]} -eq 1 ] && [ -f "${ddebs[0]}" ] || fail "cpack made no single debug package: ${ddebs[*]}"
ddeb=${ddebs[0]}
echo "+ built $deb ($(stat -c %s "$deb") bytes) and $ddeb ($(stat -c %s "$ddeb") bytes)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zarvo-executor ] || fail "Package: $(field Package)"
field Version | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+-[0-9]+' || fail "Version: $(field Version)"
version=$(field Version)
[ "$(field Maintainer)" = "zarvo_executor developers <zarvo-executor@no-mail.invalid>" ] ||
  fail "Maintainer: $(field Maintainer)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Depends | grep -q 'libc6 (>= ' || fail "Depends lacks a versioned libc6: $(field Depends)"
description=$(field Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = "serial job queue runner for the shell" ] ||
  fail "Description synopsis: $description"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 1 ] || fail "Description has no long text"
[ "$(dpkg-parsechangelog -l cmake/deb/changelog.Debian -S Version)" = "$version" ] ||
  fail "the latest entry of cmake/deb/changelog.Debian is not for $version"

debug_field() { dpkg-deb -f "$ddeb" "$1"; }
[ "$(debug_field Package)" = zarvo-executor-dbgsym ] || fail "debug package: Package: $(debug_field Package)"
[ "$(debug_field Version)" = "$version" ] || fail "debug package: Version: $(debug_field Version)"
[ "$(debug_field Depends)" = "zarvo-executor (= $version)" ] || fail "debug package: Depends: $(debug_field Depends)"
[ "$(debug_field Section)" = debug ] || fail "debug package: Section: $(debug_field Section)"
for f in Architecture Maintainer; do
  [ "$(debug_field $f)" = "$(field $f)" ] || fail "debug package: $f: $(debug_field $f)"
done

# As a distribution checks what it takes: lintian finds no error and no
# warning in either package. Its informational notes are shown, not judged.
echo "+ $(lintian --version) on both packages"
lint_status=0
lint=$(lintian --display-info --fail-on error,warning "$deb" "$ddeb" 2>"$scratch/lintian-err") || lint_status=$?
[ -z "$lint" ] || printf '%s\n' "$lint"
[ "$lint_status" -eq 0 ] && ! printf '%s\n' "$lint" | grep -q '^[EW]: ' ||
  fail "lintian finds fault with the packages (status $lint_status): $(cat "$scratch/lintian-err")"

root="$scratch/root"
dpkg -x "$deb" "$root"
for f in usr/bin/zarvo_executor usr/share/man/man1/zarvo_executor.1.gz usr/share/doc/zarvo-executor/copyright \
  usr/share/doc/zarvo-executor/changelog.Debian.gz; do
  [ -f "$root/$f" ] || fail "the package holds no /$f"
done
grep -q '^License: Expat$' "$root/usr/share/doc/zarvo-executor/copyright" ||
  fail "the package's copyright file names no license"
# Compressed with gzip -9n: the same source gives the same bytes, with no
# name or time of its own.
gzip -9n -c doc/zarvo_executor.1 | cmp -s - "$root/usr/share/man/man1/zarvo_executor.1.gz" ||
  fail "the packaged manual page is not doc/zarvo_executor.1 under gzip -9n"
gzip -9n -c cmake/deb/changelog.Debian | cmp -s - "$root/usr/share/doc/zarvo-executor/changelog.Debian.gz" ||
  fail "the packaged changelog is not cmake/deb/changelog.Debian under gzip -9n"
page=$root/usr/share/man/man1/zarvo_executor.1.gz
if man --version 2>/dev/null | grep -q '^man '; then
  found=$(MANPATH="$root/usr/share/man" man -w zarvo_executor) || fail "man does not find the packaged page"
  [ "$found" = "$page" ] || fail "man finds $found, not the packaged page"
  man -l "$page" 2>/dev/null | grep -q '^NAME' || fail "man -l shows no NAME section of the packaged page"
else
  echo "50-package: man-db is not installed, so man is not asked for the packaged page"
fi

# Stripped as a distribution ships a program, with the routines' symbols
# kept compressed for the trace; what it loads at start is what the build
# loads: the same libraries, the same segments.
packaged=$root/usr/bin/zarvo_executor
file -b "$packaged" | grep -q ', stripped' || fail "the packaged binary is not stripped: $(file -b "$packaged")"
for s in .symtab .debug_info .debug_line .comment; do
  ! has_section "$packaged" "$s" || fail "the packaged binary keeps $s"
done
has_section "$packaged" .gnu_debugdata || fail "the packaged binary has no .gnu_debugdata"
[ "$(needed "$packaged")" = "$(needed "$built")" ] ||
  fail "the packaged binary needs $(needed "$packaged" | tr '\n' ' '), the build $(needed "$built" | tr '\n' ' ')"
[ "$(segments "$packaged")" = "$(segments "$built")" ] || fail "the packaged binary's segments differ from the build's"

# The debug package holds the debug file under the build id the binary
# carries, and links its documentation to the main package's.
both="$scratch/both"
dpkg -x "$deb" "$both"
dpkg -x "$ddeb" "$both"
id=$(build_id "$packaged")
[ -n "$id" ] || fail "the packaged binary has no build id"
[ "$(debug_field Build-Ids)" = "$id" ] || fail "debug package: Build-Ids: $(debug_field Build-Ids), not $id"
debug_file=$both/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
[ -f "$debug_file" ] || fail "the debug package has no /usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
[ "$(build_id "$debug_file")" = "$id" ] || fail "the debug file carries another build id"
has_section "$debug_file" .debug_info && has_section "$debug_file" .debug_line ||
  fail "the debug file lacks the line tables"
! has_section "$debug_file" .gnu_debugdata ||
  fail "the debug file carries .gnu_debugdata, which the trace would read in place of its lines"
[ "$(readlink "$both/usr/share/doc/zarvo-executor-dbgsym")" = zarvo-executor ] ||
  fail "the debug package's documentation is no link to zarvo-executor's"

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

provoke unstripped "$PWD/$built"
for routine in openOrCreate main; do
  located unstripped | grep -Eq "^(.*::)?$routine +[0-9]+  [a-z_]+\.cpp$" ||
    fail "the unstripped build's trace does not locate $routine: $(cat "$scratch/fail-unstripped.err")"
done
located unstripped | grep -q '  files\.cpp$' ||
  fail "the unstripped build's trace shows no line of files.cpp: $(cat "$scratch/fail-unstripped.err")"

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
echo "package: $deb installs, unpacks and runs a queue"
