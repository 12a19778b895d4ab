# Warning-free, with warnings as errors, in every build type, tests
# included, with each compiler a user may have: g++, clang++ 14 and the
# newest clang Debian offers, and with the flags Debian's own packages are
# built with (dpkg-buildflags, hardening in full). The cheap builds go
# first, so that a warning shows within a minute. The quick suite runs once
# per clang (g++ runs it in the test command and in the package builds), in
# a build with line tables, which the trace tests read.
set -euo pipefail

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

for type in Debug MinSizeRel RelWithDebInfo Release; do
  for c in "${compilers[@]}"; do
    build "$c-$type" "$c" -DCMAKE_BUILD_TYPE="$type"
  done
done

# As debhelper configures a package: build type None, the flags from the
# environment, the preprocessor's among the compiler's.
for c in g++ clang++-19; do
  (
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
    export CXXFLAGS LDFLAGS
    build "$c-dpkg-buildflags" "$c" -DCMAKE_BUILD_TYPE=None
  )
done

for dir in build-matrix/clang++-RelWithDebInfo build-matrix/clang++-19-RelWithDebInfo; do
  echo "+ ctest --test-dir $dir -LE soak"
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -LE soak
done
if [ ${#launcher[@]} -gt 0 ]; then
  ccache --show-stats | grep -Ei 'hits|misses' || true
fi
