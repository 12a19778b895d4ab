# Warning-free, with warnings as errors, and passing the quick suite, with
# each compiler a user may have: g++, clang++ 14 and the newest clang Debian
# offers, each in Debug (no optimisation: the library's range checks and
# every call as written) and in Release (full optimisation, where the most
# warnings and the faults only the optimiser shows come out), the suite run
# in all six builds. The build types between (RelWithDebInfo, MinSizeRel)
# are left out: the README's test command builds and tests RelWithDebInfo
# with g++, and -Os finds nothing -O3 and -O0 do not. One build more, with
# the flags Debian's packages are built with (dpkg-buildflags, hardening in
# full) and g++, the packages' compiler, holds the fortified headers' own
# warnings, which the package build does not make errors; its tests are the
# package build's.
#
# Each stage builds what it needs itself, so that it may be run alone:
#   bash .ci/stages/10-compilers.sh
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."

fail() {
  echo "10-compilers: $*" >&2
  exit 1
}

# Repeated runs of this stage on one machine build the same sources with the
# same flags again; ccache gives those back at once and costs a new build
# little. Paths are taken relative to the clone and its folder is left out
# of the hash, so that a fresh clone elsewhere finds them too: these builds
# are checked and thrown away, and nothing here reads the folder the debug
# information names.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  ccache --zero-stats >/dev/null
fi

compilers=(clang++ clang++-19 g++)
for c in "${compilers[@]}"; do
  command -v "$c" >/dev/null || fail "$c is not installed"
done

# build NAME COMPILER CMAKE-ARGUMENT...: configures and builds build-matrix/NAME.
build() {
  local name=$1 compiler=$2 dir=build-matrix/$1 start=$SECONDS
  shift 2
  cmake -S . -B "$dir" -DZARVO_WERROR=ON -DCMAKE_CXX_COMPILER="$compiler" "${launcher[@]}" "$@" >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; fail "$name: cmake failed"; }
  cmake --build "$dir" -j "$(nproc)" >>"$dir.log" 2>&1 || { grep -E -B2 -A12 'error|warning' "$dir.log" | head -n 80 >&2; fail "$name: the build failed"; }
  echo "built $name ($(("$SECONDS" - start)) s)"
}
mkdir -p build-matrix

# suite NAME: the quick suite in build-matrix/NAME.
suite() {
  local start=$SECONDS
  echo "+ ctest --test-dir build-matrix/$1 -LE soak"
  ctest --test-dir "build-matrix/$1" --output-on-failure -j "$(nproc)" -LE soak >"build-matrix/$1.tests.log" 2>&1 ||
    { tail -n 200 "build-matrix/$1.tests.log" >&2; fail "$1: the tests failed"; }
  grep -E 'tests passed' "build-matrix/$1.tests.log"
  echo "tested $1 ($(("$SECONDS" - start)) s)"
}

# As debhelper configures a package: build type None, the flags from the
# environment, the preprocessor's among the compiler's, the tests built
# (their calls are held to the fortified headers too) but not run here.
(
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CXXFLAGS LDFLAGS
  build "g++-dpkg-buildflags" g++ -DCMAKE_BUILD_TYPE=None
)

for type in Debug Release; do
  for c in "${compilers[@]}"; do
    build "$c-$type" "$c" -DCMAKE_BUILD_TYPE="$type"
    suite "$c-$type"
  done
done
if [ ${#launcher[@]} -gt 0 ]; then
  ccache --show-stats | grep -Ei 'hits|misses' || true
fi
