# Holds the names to what the calls do: a call whose name ends in OrFail may
# end the process through failFatal, and every call that may end it says so
# in its name (ARCHITECTURE.md, "Calls that end the process say so in their
# names"). The calls are read from the program's own objects, not from the
# sources: the libraries under src/ built at -O0 with a section for each
# function, so that every call written is a call in the object, with a
# relocation that names its target. A call reaches failFatal where it calls
# it or calls a call that does. Calls made through a pointer (the ending
# hook, the signal handler) are not followed; neither may end the process
# through failFatal anyway.
#
#   bash .ci/orfail-names.sh [build directory]
#   bash .ci/orfail-names.sh --objects OBJECT...
#
# The build directory (build-names by default) is configured and built here;
# --objects reads the objects given instead (built as above: -O0 -fno-inline
# -ffunction-sections -g), as the test of this check does.
set -euo pipefail

for tool in objdump readelf c++filt; do
  command -v "$tool" >/dev/null || {
    echo "orfail-names: $tool (binutils) is needed to read the objects" >&2
    exit 1
  }
done
# The calls are read from x86-64 relocations; elsewhere there is nothing to
# read them from, and the check says so rather than find every name wrong.
if [ "$(uname -m)" != x86_64 ]; then
  echo "orfail-names: reads x86-64 objects only, not $(uname -m): not checked here"
  exit 0
fi

if [ "${1:-}" = --objects ]; then
  shift
  objects=("$@")
  echo "+ OrFail names against the calls that reach failFatal (${#objects[@]} objects given)"
else
  cd "$(dirname "$0")/.."
  build=${1:-build-names}
  echo "+ OrFail names against the calls that reach failFatal (objects of src/ in $build)"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZARVO_TESTS=OFF -DZARVO_WERROR=ON \
    -DCMAKE_CXX_FLAGS="-O0 -fno-inline -ffunction-sections" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target zarvo_executor zarvo_status >/dev/null
  mapfile -t objects < <(find "$build/src" -name '*.o' -path '*/CMakeFiles/*' | sort)
fi
[ "${#objects[@]}" -gt 0 ] || {
  echo "orfail-names: no objects to read" >&2
  exit 1
}

# "D function object" for each function an object defines, "C caller callee"
# for each call, by mangled names; a name local to its object (an unnamed
# namespace's, a static one's) prefixed with the object, so that two objects'
# helpers of one name stay two.
edges=$(for object in "${objects[@]}"; do
  objdump -dr --no-show-raw-insn "$object" | awk -v object="$object" '
    function qualified(name) {
      if (name ~ /_GLOBAL__N_|^_ZL/) return object ":" name
      return name
    }
    /^[0-9a-f]+ <.*>:$/ {
      caller = $2; sub(/^</, "", caller); sub(/>:$/, "", caller)
      caller = qualified(caller); print "D", caller, object; called = 0; next
    }
    /\tcallq? / { called = 1; next }
    called && /R_X86_64_(PLT32|PC32)/ {
      callee = $NF; sub(/[-+]0x[0-9a-f]+$/, "", callee); sub(/^\.text\./, "", callee)
      print "C", caller, qualified(callee); called = 0; next
    }
    { called = 0 }'
done)

# The calls declared [[noreturn]], as "object name": they always end the
# process, as failFatal does, and the attribute says so where they are
# declared (the compiler holds every caller to it), so their names need not.
noreturn=$(for object in "${objects[@]}"; do
  readelf --debug-dump=info "$object" 2>/dev/null | awk -v object="$object" '
    /Abbrev Number/ { subprogram = /DW_TAG_subprogram/; name = ""; next }
    subprogram && /DW_AT_name/ { name = $NF; next }
    subprogram && /DW_AT_noreturn/ && name != "" { print object, name }'
done)

{
  printf '%s\n' "$noreturn" | sed 's/^/N /'
  printf '%s\n' "$edges"
} | awk '
  function demangled(mangled,   text, command) {
    sub(/^[^:]*\.o:/, "", mangled)
    command = "c++filt -p -- \"" mangled "\""
    command | getline text; close(command)
    return text
  }
  function short(text) {
    # The last identifier before the parameters, without template arguments.
    while (sub(/<[^<>]*>/, "", text)) {}
    sub(/\[abi:[^]]*\]/, "", text)
    sub(/.*::/, "", text)
    return text
  }
  $1 == "N" { noreturn[$2 " " $3] = 1; next }
  $1 == "D" { if (!($2 in objectOf)) objectOf[$2] = $3; next }
  $1 == "C" { calls[$2] = calls[$2] " " $3; next }
  END {
    for (f in objectOf) {
      shown[f] = demangled(f); name[f] = short(shown[f])
      if (name[f] == "failFatal") reaches[f] = 1
    }
    # Until nothing more is found: a call that calls one that reaches it.
    do {
      grown = 0
      for (f in calls) {
        if (f in reaches) continue
        n = split(calls[f], list, " ")
        for (i = 1; i <= n; i++) if (list[i] in reaches) { reaches[f] = 1; grown = 1; break }
      }
    } while (grown)
    bad = 0
    for (f in objectOf) {
      if (name[f] == "main" || shown[f] ~ /lambda|_GLOBAL__sub_I/) continue
      if ((objectOf[f] " " name[f]) in noreturn) continue
      if (name[f] ~ /OrFail$/ && !(f in reaches)) said = "is named OrFail but reaches no failFatal"
      else if (name[f] !~ /OrFail$/ && (f in reaches)) said = "may end the process through failFatal but is not named OrFail"
      else continue
      print "orfail-names: " shown[f] " " said; bad = 1
    }
    exit bad
  }' | sort || {
  echo "orfail-names: rename the calls above, or make them do what their names say" >&2
  exit 1
}
