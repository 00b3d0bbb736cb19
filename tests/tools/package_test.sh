#!/usr/bin/env bash
# Checks the Debian packages that scripts/package built, for amd64 and i386:
# their fields and files, lintian, that the two architectures' library and
# development packages install together (simulated with apt-get), and engines
# built against the packages unpacked into a scratch root (nothing is
# installed into the machine).
#   package_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
pkgs=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/hostlayer-package-test-XXXXXX)
# The directory is named when the trap is set: run_consumers has a "work" of
# its own, which a failure inside it would leave the trap to remove instead.
trap "rm -rf '$work'" EXIT
fail() { echo "package test: $*" >&2; exit 1; }
# shellcheck source=consumers.sh
. "$(dirname "$0")/consumers.sh"

version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
upstream=${version%-*}
arches=(amd64 i386)
deb() { echo "$pkgs/${1}_${version}_$2.deb"; }
triplet() { dpkg-architecture -a"$1" -qDEB_HOST_MULTIARCH 2>/dev/null; }
gnu_type() { dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE 2>/dev/null; }

# ---- Fields and files -------------------------------------------------------
# package | Multi-Arch | files (under usr/, @ for the multiarch triplet)
layout="\
libhostlayer1|same|lib/@/libhostlayer.so.$upstream lib/@/libhostlayer.so.1
libhostlayer-dev|same|include/hostlayer.h lib/@/libhostlayer.so lib/@/pkgconfig/hostlayer.pc \
lib/@/cmake/hostlayer/hostlayerConfig.cmake lib/@/cmake/hostlayer/hostlayerConfigVersion.cmake \
lib/@/cmake/hostlayer/hostlayerTargets.cmake share/man/man3/hostlayer.3.gz
hostlayer-tools|foreign|bin/hostlayer share/man/man1/hostlayer.1.gz"

for arch in "${arches[@]}"; do
  t=$(triplet "$arch")
  while IFS='|' read -r package multiarch files; do
    file=$(deb "$package" "$arch")
    [ -f "$file" ] || fail "$(basename "$file") was not built"
    [ -f "$(deb "$package-dbgsym" "$arch")" ] || [ "$package" = libhostlayer-dev ] ||
      fail "no $package-dbgsym for $arch"
    [ "$(dpkg-deb -f "$file" Architecture)" = "$arch" ] || fail "$package:$arch: wrong Architecture"
    [ "$(dpkg-deb -f "$file" Multi-Arch)" = "$multiarch" ] || fail "$package:$arch: Multi-Arch is not $multiarch"
    [ "$(dpkg-deb -f "$file" Description | wc -l)" -gt 3 ] || fail "$package:$arch: no long description"
    contents=$(dpkg-deb -c "$file" | awk '{ print $6 }')
    for want in ${files//@/$t} "share/doc/$package/copyright" "share/doc/$package/changelog.gz"; do
      grep -qxF "./usr/$want" <<<"$contents" || fail "$package:$arch lacks /usr/$want"
    done
    ! grep -E '/man/.*\.[0-9]$' <<<"$contents" || fail "$package:$arch: an uncompressed manual page"
  done <<<"$layout"

  depends=$(dpkg-deb -f "$(deb hostlayer-tools "$arch")" Depends)
  # The symbols file's minimum: the version that brought each name, 1.0.0 for
  # all 89 names, whatever version is built now.
  [[ $depends == *"libhostlayer1 (>= 1.0.0)"* ]] || fail "hostlayer-tools:$arch Depends is '$depends'"
  depends=$(dpkg-deb -f "$(deb libhostlayer1 "$arch")" Depends)
  [[ $depends == *libcurl4* ]] || fail "libhostlayer1:$arch does not depend on a libcurl: '$depends'"
done

# ---- Binaries stripped, their debug symbols in the -dbgsym packages ---------
for arch in "${arches[@]}"; do
  t=$(triplet "$arch")
  dir=$work/unpacked-$arch
  for package in libhostlayer1 hostlayer-tools; do
    dpkg-deb -x "$(deb "$package" "$arch")" "$dir"
    dpkg-deb -x "$(deb "$package-dbgsym" "$arch")" "$dir"
  done
  for binary in "usr/lib/$t/libhostlayer.so.$upstream" usr/bin/hostlayer; do
    sections=$(readelf -S -W "$dir/$binary")
    ! grep -qE '\.(symtab|debug_info) ' <<<"$sections" || fail "$arch: /$binary is not stripped"
    ! readelf -d "$dir/$binary" | grep -qE 'RPATH|RUNPATH' || fail "$arch: /$binary has a search path"
    id=$(readelf -n "$dir/$binary" | sed -n 's/.*Build ID: *//p')
    [ -f "$dir/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
      fail "$arch: the debug symbols of /$binary are not packaged"
  done
done

# The packaged library, built with the distribution's flags, keeps the
# boundary of the tested one: the same exports, libc alone needed.
for arch in "${arches[@]}"; do
  "$source/tests/core/check_library.sh" "$work/unpacked-$arch/usr/lib/$(triplet "$arch")/libhostlayer.so.$upstream" \
    "$source/tests/core/exports.txt" >"$work/boundary.log" 2>&1 ||
    { cat "$work/boundary.log" >&2; fail "$arch: the packaged library's boundary differs"; }
done

# ---- Multi-Arch: same packages share only identical files -------------------
for package in libhostlayer1 libhostlayer-dev libhostlayer1-dbgsym; do
  for arch in "${arches[@]}"; do
    dpkg-deb -x "$(deb "$package" "$arch")" "$work/ma-$package-$arch"
    rm -rf "$work/ma-$package-$arch/usr/lib/$(triplet "$arch")" "$work/ma-$package-$arch/usr/lib/debug/.build-id"
  done
  diff -r --no-dereference "$work/ma-$package-amd64" "$work/ma-$package-i386" >"$work/ma.diff" ||
    { cat "$work/ma.diff" >&2; fail "$package: amd64 and i386 differ outside their multiarch directories"; }
done

# ---- lintian -----------------------------------------------------------------
all_debs=("$pkgs"/*_"$version"_*.deb)
lintian --pedantic --show-overrides "${all_debs[@]}" >"$work/lintian.log" 2>&1 || true
if grep -E '^[EW]: ' "$work/lintian.log" >&2; then
  fail "lintian reports errors or warnings"
fi
lintian_notes=$(grep -cE '^[IPXO]: ' "$work/lintian.log" || true)

# ---- The two architectures install together (simulated) ---------------------
# simulate DEB...: the packages apt-get would install with them, one
# NAME:ARCH a line (apt names the machine's own architecture without a suffix).
simulate() {
  local log=$work/apt.log native
  native=$(dpkg --print-architecture)
  apt-get install -s -q "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "apt-get cannot install $*"; }
  awk -v native="$native" '$1 == "Inst" { print ($2 ~ /:/) ? $2 : $2 ":" native }' "$log"
}
planned=$(simulate "$(deb libhostlayer1 amd64)" "$(deb libhostlayer1 i386)" \
  "$(deb libhostlayer-dev amd64)" "$(deb libhostlayer-dev i386)")
for want in libhostlayer1:amd64 libhostlayer1:i386 libhostlayer-dev:amd64 libhostlayer-dev:i386; do
  grep -qxF "$want" <<<"$planned" || fail "apt-get would not install $want beside the others"
done
# The i386 command needs i386 packages only: whatever apt-get would add is of
# i386 or of no architecture.
planned=$(simulate "$(deb hostlayer-tools i386)" "$(deb libhostlayer1 i386)")
grep -qxF hostlayer-tools:i386 <<<"$planned" || fail "apt-get would not install hostlayer-tools:i386"
! grep -vE ':(i386|all)$' <<<"$planned" >&2 || fail "hostlayer-tools:i386 would pull in the packages above"

# ---- Engines built against the unpacked packages ------------------------------
root=$work/root
for arch in "${arches[@]}"; do
  dpkg-deb -x "$(deb libhostlayer1 "$arch")" "$root"
  dpkg-deb -x "$(deb libhostlayer-dev "$arch")" "$root"
done
for arch in "${arches[@]}"; do
  t=$(triplet "$arch")
  # Under /usr the pkg-config file names no system directory.
  export PKG_CONFIG_LIBDIR=$root/usr/lib/$t/pkgconfig
  flags=$(pkg-config --cflags --libs hostlayer)
  flags=${flags%" "}  # pkgconf ends the line with a space
  [ "$flags" = "-lhostlayer -lcurl" ] || fail "$arch: pkg-config gives '$flags'"
  # The version reaches the pkg-config file and the CMake package.
  [ "$(pkg-config --modversion hostlayer)" = "$upstream" ] || fail "$arch: hostlayer.pc has another version"
  grep -qF "set(PACKAGE_VERSION \"$upstream\")" "$root/usr/lib/$t/cmake/hostlayer/hostlayerConfigVersion.cmake" ||
    fail "$arch: the CMake package has another version"
  includes=$(sed -n 's/.*INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"/\1/p' \
    "$root/usr/lib/$t/cmake/hostlayer/hostlayerTargets.cmake")
  [ "$includes" = '${_IMPORT_PREFIX}/include' ] || fail "$arch: the CMake target's include directories are '$includes'"

  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    cc=gcc toolchain=
  else
    # An engine's own toolchain, with the line docs/packaging.md gives.
    cc=$(gnu_type "$arch")-gcc toolchain=$source/tests/tools/consumer/i386-engine.cmake
  fi
  # The sysroot leads pkg-config's /usr into the scratch root.
  export PKG_CONFIG_LIBDIR=$root/usr/lib/$t/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
  run_consumers "$work/consumers-$arch" "$source" "$root/usr/lib/$t" "$cc" "" "$root/usr" "$toolchain"
  unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR

  # An engine's package gets its dependency on the library from the symbols file.
  pkgdir=$work/engine-$arch
  mkdir -p "$pkgdir/debian/engine/usr/bin"
  printf 'Source: engine\n\nPackage: engine\nArchitecture: any\n' >"$pkgdir/debian/control"
  cp "$work/consumers-$arch/consumer-pc" "$pkgdir/debian/engine/usr/bin/engine"
  dpkg-deb -R "$(deb libhostlayer1 "$arch")" "$pkgdir/libhostlayer1"
  shlibs=$(cd "$pkgdir" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O -S"$pkgdir/libhostlayer1" \
    debian/engine/usr/bin/engine 2>"$pkgdir/shlibdeps.log") ||
    { cat "$pkgdir/shlibdeps.log" >&2; fail "$arch: dpkg-shlibdeps failed"; }
  [[ $shlibs == *"libhostlayer1 (>= 1.0.0)"* ]] || fail "$arch: dpkg-shlibdeps gives '$shlibs'"

  # The packaged command runs, finding its library in the system directories.
  dpkg-deb -x "$(deb hostlayer-tools "$arch")" "$work/tools-$arch"
  out=$(LD_LIBRARY_PATH=$root/usr/lib/$t "$work/tools-$arch/usr/bin/hostlayer" --version) ||
    fail "$arch: the packaged hostlayer does not run"
  [ "$out" = "hostlayer $upstream" ] || fail "$arch: hostlayer --version says '$out'"
done

echo "package test: ${#all_debs[@]} packages, lintian: no error or warning ($lintian_notes notes);" \
  "amd64 and i386 install together; pkg-config, find_package and dlopen engines ran on both;" \
  "dpkg-shlibdeps gives libhostlayer1 (>= 1.0.0)"
