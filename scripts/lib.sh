# Sourced by the scripts: the one place where a build flavour's CMake options
# are written and where a build directory is configured and built.
#
#   flavour   what it is
#   native    RelWithDebInfo, the tests included
#   i386      the same, cross-built with cmake/i386.cmake
#   asan      native with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      native with ThreadSanitizer (scripts/test runs its `tsan` tests)
#   release   Release without the tests (the demo's command)
#   bench     Release with the benchmarks and without the tests
#   bench-i386 the same, cross-built with cmake/i386.cmake
#   fuzz      the libFuzzer targets of tests/fuzz, built with clang
#   fuzz-i386 the same, built with -m32
#
# HOSTLAYER_JOBS sets the parallel jobs of builds and test runs (default: the
# number of processors).

hostlayer_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${HOSTLAYER_JOBS:-$(nproc)}

# flavour_args FLAVOUR: prints the source directory and CMake options of
# FLAVOUR, one a line; fails on an unknown flavour.
flavour_args() {
  local root=$hostlayer_root
  case "$1" in
    native) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    i386) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/i386.cmake" ;;
    asan) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLAYER_SANITIZE=ON ;;
    tsan) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOSTLAYER_TSAN=ON ;;
    release) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=Release -DHOSTLAYER_TESTS=OFF ;;
    bench) printf '%s\n' "$root" -DCMAKE_BUILD_TYPE=Release -DHOSTLAYER_BENCH=ON \
      -DHOSTLAYER_TESTS=OFF ;;
    bench-i386) flavour_args bench
      printf '%s\n' "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/i386.cmake" ;;
    fuzz) printf '%s\n' "$root/tests/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ ;;
    fuzz-i386) flavour_args fuzz
      # The layer and the targets built with -m32, against the i386 libcurl
      # and its headers (the x86_64 ones would bring that C library's).
      printf '%s\n' -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 \
        -DCURL_LIBRARY=/usr/lib/i386-linux-gnu/libcurl.so \
        -DCURL_INCLUDE_DIR=/usr/include/i386-linux-gnu ;;
    *) echo "unknown build flavour: $1" >&2; return 1 ;;
  esac
}

# configure_flavour FLAVOUR DIR: configures DIR as FLAVOUR, the output in
# DIR.configure.log, whose last 40 lines are shown when it fails.
configure_flavour() {
  local dir=$2 args
  args=$(flavour_args "$1") || return 1
  mapfile -t args <<<"$args"
  mkdir -p "$dir"
  if ! cmake -S "${args[0]}" -B "$dir" "${args[@]:1}" >"$dir.configure.log" 2>&1; then
    tail -n 40 "$dir.configure.log"
    return 1
  fi
}

# build_targets DIR LOG [TARGET...]: builds the TARGETs of a configured DIR
# (everything without one), the output in LOG, whose error lines are shown
# when it fails.
build_targets() {
  local dir=$1 log=$2 targets=()
  shift 2
  [ $# -eq 0 ] || targets=(--target "$@")
  if ! cmake --build "$dir" -j "$jobs" "${targets[@]}" >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 50
    return 1
  fi
}

# build_flavour FLAVOUR DIR [TARGET...]: configures DIR as FLAVOUR and builds
# the TARGETs into it (logs DIR.configure.log and DIR.build.log). The status
# says which step failed: 1 the configure, 2 the build.
build_flavour() {
  local flavour=$1 dir=$2
  shift 2
  configure_flavour "$flavour" "$dir" || return 1
  build_targets "$dir" "$dir.build.log" "$@" || return 2
}
