#!/usr/bin/env bash
# Installs a build into a temporary prefix, moves the installed tree, and
# builds and runs engines against it (tests/tools/consumers.sh): through
# pkg-config, through find_package(hostlayer), and loading the layer with
# dlopen. The installed program must run too.
#   HOSTLAYER_VERSION=X.Y.Z install_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER C_FLAGS \
#     PKG_CONFIG_LIBDIR [TOOLCHAIN_FILE]
set -euo pipefail
build=$1 source=$2 libdir=$3 cc=$4 cflags=$5 pc_libdir=$6 toolchain=${7:-}
release=${HOSTLAYER_VERSION:?the project version}
work=$(mktemp -d /tmp/hostlayer-install-XXXXXX)
# The directory is named when the trap is set: run_consumers has a "work" of
# its own, which a failure inside it would leave the trap to remove instead.
trap "rm -rf '$work'" EXIT
fail() { echo "install test: $*" >&2; exit 1; }
# shellcheck source=consumers.sh
. "$(dirname "$0")/consumers.sh"

run_logged "$work/install.log" cmake --install "$build" --prefix "$work/staged"
# Nothing in the installed tree may depend on where it was installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

for file in include/hostlayer.h bin/hostlayer share/man/man1/hostlayer.1 share/man/man3/hostlayer.3 \
    "$libdir/libhostlayer.so.$release" "$libdir/pkgconfig/hostlayer.pc" \
    "$libdir/cmake/hostlayer/hostlayerConfig.cmake" \
    "$libdir/cmake/hostlayer/hostlayerConfigVersion.cmake" \
    "$libdir/cmake/hostlayer/hostlayerTargets.cmake"; do
  [ -f "$prefix/$file" ] || fail "$file is not installed"
done
[ "$(readlink "$prefix/$libdir/libhostlayer.so.1")" = libhostlayer.so.$release ] ||
  fail "libhostlayer.so.1 does not lead to libhostlayer.so.$release"
[ "$(readlink "$prefix/$libdir/libhostlayer.so")" = libhostlayer.so.1 ] ||
  fail "libhostlayer.so does not lead to libhostlayer.so.1"

mkdir -p "$work/scan"
printf 'x' >"$work/scan/Voice_A.dat"
version=$("$prefix/bin/hostlayer" --version) || fail "the installed program does not run"
[ "$version" = "hostlayer $release" ] || fail "--version says '$version'"
scan=$("$prefix/bin/hostlayer" scan --data "$work/scan" 2>/dev/null)
[ "$scan" = "$(printf 'voice/a\t%s/scan/Voice_A.dat\t1' "$work")" ] || fail "installed scan printed '$scan'"

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ -z "$pc_libdir" ] || export PKG_CONFIG_LIBDIR="$pc_libdir"
run_consumers "$work/consumers" "$source" "$prefix/$libdir" "$cc" "$cflags" "$prefix" "$toolchain"

echo "install test: installed, moved, and the pkg-config, find_package and dlopen engines built and ran"
