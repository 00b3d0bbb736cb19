#!/usr/bin/env bash
# Builds the Debian package of a build and checks its architecture, its
# dependencies and where its files go.
#   package_test.sh BUILD_DIR POINTER_BYTES LIBDIR
set -euo pipefail
build=$1 pointer_bytes=$2 libdir=$3
work=$(mktemp -d /tmp/hostlayer-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

case $pointer_bytes in
  4) arch=i386 ;;
  8) arch=amd64 ;;
  *) fail "no Debian architecture for $pointer_bytes-byte pointers" ;;
esac
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
deb=$(find "$work" -maxdepth 1 -name "hostlayer_1.0.0_$arch.deb")
[ -n "$deb" ] || fail "no hostlayer_1.0.0_$arch.deb among: $(ls "$work")"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "Architecture is not $arch"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libcurl4* && $depends == *libc6* ]] || fail "Depends is '$depends'"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for file in "./usr/$libdir/libhostlayer.so.1.0.0" "./usr/$libdir/libhostlayer.so.1" \
    ./usr/bin/hostlayer ./usr/include/hostlayer.h ./usr/share/man/man1/hostlayer.1 \
    "./usr/$libdir/pkgconfig/hostlayer.pc" "./usr/$libdir/cmake/hostlayer/hostlayerConfig.cmake"; do
  grep -qxF "$file" <<<"$contents" || fail "$file is not in the package"
done
echo "package test: $(basename "$deb") holds the library, program, header, manual page and package files"
