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
#
# The build directory (build-names by default) is configured and built here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-names}

echo "+ OrFail names against the calls that reach failFatal (objects of src/ in $build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZARVO_TESTS=OFF -DZARVO_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-O0 -fno-inline -ffunction-sections" >/dev/null
cmake --build "$build" -j "$(nproc)" --target zarvo_executor zarvo_status >/dev/null

mapfile -t objects < <(find "$build/src" -name '*.o' -path '*/CMakeFiles/*' | sort)
[ "${#objects[@]}" -gt 0 ] || {
  echo "orfail-names: no objects under $build/src" >&2
  exit 1
}

# One line per call: "caller callee", each the mangled name, a name local to
# its object (an unnamed namespace's, a static one's) prefixed with the object
# so that two objects' helpers of one name stay two.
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
    /\tcall / { called = 1; next }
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

# The findings in these folders are shown but do not fail the check: the
# carry-over's names are mended under its own issue. Take a folder off the
# list once its names agree.
shown_only="src/carry/"

{
  printf '%s\n' "$noreturn" | sed 's/^/N /'
  printf '%s\n' "$edges"
} | awk -v build="$build/" -v shown_only="$shown_only" '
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
  function folder(object) {
    sub("^" build, "", object); sub(/CMakeFiles\/.*/, "", object)
    return object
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
      where = folder(objectOf[f])
      if (index(shown_only, where) > 0) {
        print "orfail-names: (shown only, " where ") " shown[f] " " said
      } else {
        print "orfail-names: " shown[f] " " said; bad = 1
      }
    }
    exit bad
  }' | sort || {
  echo "orfail-names: rename the calls above, or make them do what their names say" >&2
  exit 1
}
