#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the installed tree, and
# builds and runs two consumers against it: one through pkg-config, one
# through find_package(hostlayer). The installed program must run too.
#   install_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER C_FLAGS PKG_CONFIG_LIBDIR [TOOLCHAIN_FILE]
set -euo pipefail
build=$1 source=$2 libdir=$3 cc=$4 cflags=$5 pc_libdir=$6 toolchain=${7:-}
work=$(mktemp -d /tmp/hostlayer-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }
run_logged() {  # run_logged LOG COMMAND...: runs quietly, shows the log on failure
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

run_logged "$work/install.log" cmake --install "$build" --prefix "$work/staged"
# Nothing in the installed tree may depend on where it was installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

for file in include/hostlayer.h bin/hostlayer share/man/man1/hostlayer.1 \
    "$libdir/libhostlayer.so.1.0.0" "$libdir/pkgconfig/hostlayer.pc" \
    "$libdir/cmake/hostlayer/hostlayerConfig.cmake" \
    "$libdir/cmake/hostlayer/hostlayerConfigVersion.cmake" \
    "$libdir/cmake/hostlayer/hostlayerTargets.cmake"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink "$prefix/$libdir/libhostlayer.so.1")" = libhostlayer.so.1.0.0 ] ||
  fail "libhostlayer.so.1 does not lead to libhostlayer.so.1.0.0"
[ "$(readlink "$prefix/$libdir/libhostlayer.so")" = libhostlayer.so.1 ] ||
  fail "libhostlayer.so does not lead to libhostlayer.so.1"

mkdir -p "$work/data"
printf 'hello from a consumer\n' >"$work/hello.txt"
printf 'x' >"$work/data/Voice_A.dat"
version=$("$prefix/bin/hostlayer" --version) || fail "the installed program does not run"
[ "$version" = "hostlayer 1.0.0" ] || fail "--version says '$version'"
scan=$("$prefix/bin/hostlayer" scan --data "$work/data" 2>/dev/null)
[ "$scan" = "$(printf 'voice/a\t%s/data/Voice_A.dat\t1' "$work")" ] || fail "installed scan printed '$scan'"

# pkg-config: the flags alone must link and run the consumer.
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ -z "$pc_libdir" ] || export PKG_CONFIG_LIBDIR="$pc_libdir"
flags=$(pkg-config --cflags --libs hostlayer) || fail "pkg-config does not know hostlayer"
# shellcheck disable=SC2086
run_logged "$work/pc-build.log" "$cc" $cflags "$source/tests/tools/consumer/consumer.c" \
  -o "$work/consumer-pc" $flags "-Wl,-rpath,$prefix/$libdir"
out=$("$work/consumer-pc" "$work/hello.txt") || fail "the pkg-config consumer failed"
[ "$out" = "hello from a consumer" ] || fail "the pkg-config consumer printed '$out'"

# find_package(hostlayer) and the target hostlayer::hostlayer.
cmake_args=(-S "$source/tests/tools/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix")
[ -z "$toolchain" ] || cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
run_logged "$work/cmake-configure.log" cmake "${cmake_args[@]}"
run_logged "$work/cmake-build.log" cmake --build "$work/consumer-build"
out=$("$work/consumer-build/consumer" "$work/hello.txt") || fail "the CMake consumer failed"
[ "$out" = "hello from a consumer" ] || fail "the CMake consumer printed '$out'"

echo "install test: installed, moved, and both consumers linked and ran"
