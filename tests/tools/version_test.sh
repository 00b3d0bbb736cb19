#!/usr/bin/env bash
# The package versions a build of this project accepts: its own x.y.z and
# whatever a rebuild or a derivative appends to it, and nothing else. The
# rule itself (cmake/upstream_version.cmake) for each case, then the project's
# configure step with a binNMU's version and with another version.
#   version_test.sh SOURCE_DIR PROJECT_VERSION
set -euo pipefail
source=$(cd "$1" && pwd) project=$2
work=$(mktemp -d /tmp/hostlayer-version-XXXXXX)
trap "rm -rf '$work'" EXIT
status=0 cases=0
fail() { echo "version test: $*" >&2; status=1; }

# package version | the x.y.z it stands for (- for none)
while read -r version want; do
  cases=$((cases + 1))
  got=$(cmake -DPACKAGE_VERSION="$version" -P "$source/cmake/upstream_version.cmake" 2>/dev/null) || got=-
  [ "$got" = "$want" ] || fail "$version stands for '$got', not '$want'"
done <<'CASES'
1.1.0 1.1.0
1.1.0+b1 1.1.0
1.1.0+b12 1.1.0
1.1.0+deb12u1 1.1.0
1.1.0+deb12u1+b1 1.1.0
1.1.0~bpo12+1 1.1.0
1.1.0ubuntu1 1.1.0
1.1.0build1 1.1.0
10.20.30 10.20.30
1.1 -
1.1.0.1 -
1.1.0-1 -
v1.1.0 -
+b1 -
CASES

# The configure step: the binNMU of this version builds, another version
# stops with a message naming both.
configure() {  # configure VERSION: cmake's output, its status
  cmake -S "$source" -B "$work/build" -DHOSTLAYER_TESTS=OFF \
    -DHOSTLAYER_EXPECTED_VERSION="$1" >"$work/configure.log" 2>&1
}
rm -rf "$work/build"
configure "$project+b1" || { cat "$work/configure.log" >&2; fail "$project+b1 does not configure"; }
rm -rf "$work/build"
if configure "${project%.*}.$((${project##*.} + 1))+b1"; then
  fail "a version other than $project configures"
elif ! grep -q "but the project is $project" "$work/configure.log"; then
  cat "$work/configure.log" >&2
  fail "the configure step failed without naming the project's version"
fi

[ $status -eq 0 ] && echo "version test: $cases package versions read; $project+b1 configures, another version stops"
exit $status
