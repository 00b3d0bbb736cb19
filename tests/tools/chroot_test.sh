#!/usr/bin/env bash
# The packages as a distribution tries them, in a Debian chroot made with
# mmdebstrap from the archive this machine is configured with: the
# as-installed tests of debian/tests run by autopkgtest against the amd64
# packages, then piuparts installs and purges the packages of each
# architecture. The chroot's tarball is kept in build/chroot/ so that a rerun
# does not make it again. Skips with a message when no chroot can be made
# (not root, a tool missing, no archive reachable).
#   chroot_test.sh PACKAGE_DIR SOURCE_DIR
set -euo pipefail
pkgs=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
fail() { echo "chroot test: $*" >&2; exit 1; }
skip() { echo "chroot test: skipped: $*"; exit 0; }

[ "$(id -u)" = 0 ] || skip "the chroot needs root"
for tool in mmdebstrap autopkgtest piuparts; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || skip "this machine names no Debian suite"
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
cache=$source/build/chroot
tarball=$cache/$suite-amd64-i386.tar.gz
work=$(mktemp -d /tmp/hostlayer-chroot-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The archive the machine is configured with, in either form of sources.
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$file" ] && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || skip "no apt sources are configured"

# The chroot: amd64 with i386 added and its C and C++ runtime, as a machine
# that runs i386 programs has (piuparts may not purge libc6:i386, which apt
# counts as essential once installed), apt-utils (autopkgtest makes an archive
# of the packages under test with it) and what the engines test builds with.
if [ ! -s "$tarball" ]; then
  mkdir -p "$cache"
  start=$(date +%s)
  if ! mmdebstrap --variant=apt --architectures=amd64,i386 \
      --include=libc6:i386,libstdc++6:i386,apt-utils,build-essential,cmake,pkgconf,libcurl4-openssl-dev,ca-certificates \
      "$suite" "$work/chroot.tar.gz" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 20 "$work/mmdebstrap.log"
    skip "mmdebstrap could not make a $suite chroot from the configured archive"
  fi
  mv "$work/chroot.tar.gz" "$tarball"
  echo "chroot test: made the $suite chroot ($(($(date +%s) - start)) s, kept in ${tarball#"$source"/})"
fi

debs() {  # debs ARCH: the packages of ARCH without the debug symbols
  local deb
  for deb in "$pkgs"/*_"$version"_"$1".deb; do
    [[ $deb == *-dbgsym_* ]] || echo "$deb"
  done
}

# autopkgtest in a fresh copy of the chroot; the tests install their
# dependencies from the archive and the packages under test from PACKAGE_DIR.
start=$(date +%s)
mkdir "$work/root"
tar -C "$work/root" -xzf "$tarball"
mapfile -t amd64 < <(debs amd64)
if ! autopkgtest --no-built-binaries --output-dir "$work/autopkgtest" \
    "${amd64[@]}" "$source/" -- chroot "$work/root" >"$work/autopkgtest.log" 2>&1; then
  cat "$work/autopkgtest.log" >&2
  fail "autopkgtest failed"
fi
results=$(sed -n 's/^\([a-z]*\) *\(PASS\|FAIL\|SKIP\|FLAKY\).*/\1 \2/p' "$work/autopkgtest/summary")
grep -q ' PASS$' <<<"$results" && ! grep -qv ' PASS$' <<<"$results" ||
  fail "autopkgtest summary: $(cat "$work/autopkgtest/summary")"
echo "chroot test: autopkgtest: $(tr '\n' ' ' <<<"$results")($(($(date +%s) - start)) s)"
rm -rf "$work/root"

# piuparts: install, purge and nothing left, for each architecture's set.
# apt-utils in the chroot extracts debconf templates into a directory of its
# own during any install; that directory is apt's, not the packages'.
for arch in amd64 i386; do
  start=$(date +%s)
  mapfile -t set < <(debs "$arch")
  if ! piuparts --basetgz="$tarball" --keep-sources-list --no-upgrade-test --tmpdir="$work" \
      --ignore=/var/cache/debconf/tmp.ci/ \
      "${set[@]}" >"$work/piuparts-$arch.log" 2>&1; then
    tail -n 40 "$work/piuparts-$arch.log" >&2
    fail "piuparts failed for $arch"
  fi
  echo "chroot test: piuparts: the $arch packages install and purge cleanly ($(($(date +%s) - start)) s)"
done
