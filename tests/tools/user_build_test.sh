#!/usr/bin/env bash
# The package built as build daemons build it: from a clean copy of the tree,
# with the tests on, as an ordinary user, in a chroot holding exactly the
# Build-Depends (mmdebstrap's buildd variant from the archive this machine is
# configured with, the build dependencies installed by apt-get build-dep),
# without a network but loopback, and as a binNMU (1.1.0+b1 for 1.1.0) with
# the entry sbuild would add to the changelog. Every test must pass or skip;
# the tests that need root or a mount skip there, and the TLS tests run.
# Where no chroot can be made (not root, mmdebstrap missing, no archive
# reachable), the same build runs on this machine as an unprivileged user
# (uid 65534 when run as root) and says so.
#   user_build_test.sh TREE SOURCE_DIR
#     TREE        a clean copy of the tree (scripts/package makes it)
#     SOURCE_DIR  the tree itself: build/chroot/ keeps the chroot's tarball
set -euo pipefail
tree=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/hostlayer-user-build-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "user build: $*" >&2; exit 1; }
note() { echo "user build: $*"; }

version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
binnmu=$version+b1
arch=$(dpkg --print-architecture)
start=$(date +%s)

# The binNMU: a changelog entry of its own above the source's, binary-only.
add_binnmu() {  # add_binnmu TREE
  local changelog=$1/debian/changelog
  {
    printf 'hostlayer (%s) unstable; urgency=low, binary-only=yes\n\n' "$binnmu"
    printf '  * Binary-only non-maintainer upload for %s; no source changes.\n' "$arch"
    printf '  * Rebuilt as an ordinary user in a clean chroot.\n\n'
    printf ' -- hostlayer buildd <buildd@hostlayer.invalid>  %s\n\n' \
      "$(dpkg-parsechangelog -l "$changelog" -S Date)"
    cat "$changelog"
  } >"$work/changelog"
  cp "$work/changelog" "$changelog"
}

# The chroot: made once for each debian/control, kept in build/chroot/.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
cache=$source/build/chroot
key=$(sha256sum "$tree/debian/control" | cut -c1-12)
tarball=$cache/$suite-$arch-build-$key.tar.gz
where= reason=
# make_chroot: the chroot's tarball made or found; otherwise reason says why not.
make_chroot() {
  [ "$(id -u)" = 0 ] || { reason="the chroot needs root"; return; }
  command -v mmdebstrap >/dev/null || { reason="mmdebstrap is not installed"; return; }
  [ -n "$suite" ] || { reason="this machine names no Debian suite"; return; }
  [ -s "$tarball" ] && return
  local sources=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && sources+=("$file")
  done
  [ ${#sources[@]} -gt 0 ] || { reason="no apt sources are configured"; return; }
  mkdir -p "$cache" "$work/deps/debian"
  cp "$tree/debian/control" "$tree/debian/changelog" "$work/deps/debian/"
  # An account of its own for the build, as build daemons have.
  if ! mmdebstrap --variant=buildd \
      --customize-hook='mkdir -p "$1/tmp/deps"' \
      --customize-hook="sync-in $work/deps /tmp/deps" \
      --customize-hook='chroot "$1" apt-get build-dep -y /tmp/deps' \
      --customize-hook='rm -rf "$1/tmp/deps"' \
      --customize-hook='chroot "$1" useradd --create-home --shell /bin/sh builder' \
      "$suite" "$work/chroot.tar.gz" "${sources[@]}" >"$work/mmdebstrap.log" 2>&1; then
    tail -n 20 "$work/mmdebstrap.log" >&2
    reason="mmdebstrap could not make a $suite chroot from the configured archive"
    return
  fi
  rm -f "$cache/$suite-$arch-build-"*.tar.gz
  mv "$work/chroot.tar.gz" "$tarball"
  note "made the $suite build chroot ($(($(date +%s) - start)) s, kept in ${tarball#"$source"/})"
}
make_chroot

# as_builder PATH COMMAND: COMMAND run by /bin/sh in the copied tree as the
# build's user, with PATH and nothing else of this environment.
if [ -z "$reason" ]; then
  # In the chroot as user builder, in namespaces of its own: a fresh /proc,
  # a tmpfs on /dev/shm, and no network but loopback where ip(8) is there.
  root=$work/root
  mkdir "$root"
  tar -C "$root" -xzf "$tarball"
  mkdir -p "$root/build"
  cp -a "$tree" "$root/build/hostlayer"
  add_binnmu "$root/build/hostlayer"
  chroot "$root" chown -R builder:builder /build
  net=(--net) lo='ip link set lo up &&'
  command -v ip >/dev/null || { net=() lo=; }
  as_builder() {
    unshare --mount --pid --fork --kill-child "${net[@]}" sh -ec "
      $lo mount -t proc proc '$root/proc' && mount -t tmpfs -o mode=1777 tmpfs '$root/dev/shm' &&
      exec chroot '$root' setpriv --reuid=builder --regid=builder --init-groups \
        env -i HOME=/home/builder PATH='$1' LANG=C.UTF-8 DEB_BUILD_OPTIONS=parallel=4 \
          /bin/sh -ec 'cd /build/hostlayer && $2'"
  }
  where="in a $suite chroot with the Build-Depends only${net:+, no network but loopback}"
  built=$root/build
else
  # On this machine: as the user running this, or as uid 65534 under root.
  note "no chroot ($reason): building on this machine as an unprivileged user"
  mkdir -p "$work/build" "$work/home"
  cp -a "$tree" "$work/build/hostlayer"
  add_binnmu "$work/build/hostlayer"
  as=()
  if [ "$(id -u)" = 0 ]; then
    chmod 755 "$work"
    chown -R 65534:65534 "$work/build" "$work/home"
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  as_builder() {
    (cd "$work/build/hostlayer" && "${as[@]}" env -i HOME="$work/home" PATH="$1" LANG=C.UTF-8 \
       DEB_BUILD_OPTIONS=parallel=4 /bin/sh -ec "$2")
  }
  where="on this machine (no chroot: $reason)"
  built=$work/build
fi
log=$work/build.log
status=0
as_builder /usr/local/bin:/usr/bin:/bin 'id -un && id -u && dpkg-buildpackage -b -uc -us' >"$log" 2>&1 ||
  status=$?
mkdir -p "$source/build"
cp "$log" "$source/build/user-build.log"
if [ $status -ne 0 ]; then
  tail -n 60 "$log" >&2
  fail "the package build as an unprivileged user $where failed (build/user-build.log)"
fi
where="as $(sed -n 1p "$log") (uid $(sed -n 2p "$log")) $where"

# The binNMU's packages carry its version, the library the project's.
deb=$built/libhostlayer1_${binnmu}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb") was built"
contents=$(dpkg-deb -c "$deb")
grep -q "libhostlayer.so.$version\$" <<<"$contents" || fail "$(basename "$deb") lacks libhostlayer.so.$version"

# Every test ran: passed or skipped, none failed; those that skipped are named.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
[ -n "$summary" ] || fail "the build ran no tests (see build/user-build.log)"
[[ $summary == "100% tests passed, 0 tests failed"* ]] || fail "the tests failed: $summary"
total=${summary##* }
# ctest's verbose output: "N: FILE:LINE: Skipped" then "N: why", and
# "Test #N: NAME ...***Skipped".
mapfile -t skipped < <(awk '
  /^[0-9]+: .*: Skipped$/ { n = $1; sub(/:$/, "", n); pending[n] = 1; next }
  /^[0-9]+: / { n = $1; sub(/:$/, "", n)
                if (n in pending) { why[n] = substr($0, length($1) + 2); delete pending[n] } }
  match($0, /Test +#[0-9]+: [^ ]+ .*\*\*\*Skipped/) {
    split(substr($0, RSTART), a, /[#: ]+/); name[a[2]] = a[3]
  }
  END { for (n in name) print name[n] ": " (n in why ? why[n] : "(no message)") }' "$log" | sort)

# The TLS tests (those that start the test's HTTPS server) ran and passed.
mapfile -t tls < <(awk '/^TEST(_F)?\(/ { split($0, a, /[(), ]+/); name = a[2] "." a[3] }
                        /TlsServer [a-z]/ && name != "" { print name; name = "" }' "$tree"/tests/url/*.cc | sort -u)
[ ${#tls[@]} -gt 0 ] || fail "no test starts the TLS server"
for test in "${tls[@]}"; do
  grep -qE "Test *#[0-9]+: $test \.+ +Passed" "$log" || fail "the TLS test $test did not pass: $(grep -E ": $test " "$log")"
done

# Without the openssl command the TLS tests skip with a message: the build's
# own test program run again with no command to be found.
filter=$(IFS=:; echo "${tls[*]}")
as_builder /nonexistent "obj-*/tests/url/url_test --gtest_filter='$filter'" >"$work/no-openssl.log" 2>&1 ||
  { cat "$work/no-openssl.log" >&2; fail "without openssl the TLS tests failed"; }
[ "$(grep -cE '^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$' "$work/no-openssl.log")" -eq ${#tls[@]} ] &&
  grep -q 'the openssl command is not installed' "$work/no-openssl.log" ||
  { cat "$work/no-openssl.log" >&2; fail "without openssl the TLS tests did not skip with a message"; }

note "$binnmu (a binNMU of $version) built and tested $where ($(($(date +%s) - start)) s):"
note "  $total tests: $((total - ${#skipped[@]})) passed, ${#skipped[@]} skipped, with their messages:"
for line in "${skipped[@]}"; do note "    $line"; done
note "  the TLS tests ran and passed: ${tls[*]}; without openssl they skip:" \
  "\"$(grep -m1 'openssl command is not installed' "$work/no-openssl.log")\""
