# Engines built against an installed hostlayer, and run: the consumer through
# pkg-config, the consumer through find_package(hostlayer), and the example
# engine that loads the layer at run time with dlopen (examples/engine).
# Sourced by install_test.sh (a cmake --install tree) and package_test.sh (the
# unpacked Debian packages); the caller defines fail and sets PKG_CONFIG_LIBDIR
# (and PKG_CONFIG_SYSROOT_DIR for an unpacked root) so that pkg-config finds
# the installed hostlayer.pc.

run_logged() {  # run_logged LOG COMMAND...: runs quietly, shows the log on failure
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

elf_class() { readelf -h "$1" | sed -n 's/^ *Class: *//p'; }

# run_consumers WORK SOURCE_DIR LIB_DIR CC CFLAGS CMAKE_PREFIX [TOOLCHAIN_FILE]
#   LIB_DIR is where the installed libhostlayer.so.1 is, CMAKE_PREFIX the
#   prefix that find_package searches.
run_consumers() {
  local work=$1 source=$2 libdir=$3 cc=$4 cflags=$5 cmake_prefix=$6 toolchain=${7:-}
  local out flags want
  mkdir -p "$work/data"
  printf 'hello from a consumer\n' >"$work/hello.txt"
  printf 'voice a\n' >"$work/data/Voice_A.dat"

  # pkg-config: the flags alone must build, link and run the consumer.
  flags=$(pkg-config --cflags --libs hostlayer) || fail "pkg-config does not know hostlayer"
  # shellcheck disable=SC2086
  run_logged "$work/pc-build.log" "$cc" $cflags "$source/tests/tools/consumer/consumer.c" \
    -o "$work/consumer-pc" $flags "-Wl,-rpath,$libdir"
  out=$("$work/consumer-pc" "$work/hello.txt") || fail "the pkg-config consumer failed"
  [ "$out" = "hello from a consumer" ] || fail "the pkg-config consumer printed '$out'"

  # find_package(hostlayer) and the target hostlayer::hostlayer.
  local cmake_args=(-S "$source/tests/tools/consumer" -B "$work/consumer-build"
    -DCMAKE_PREFIX_PATH="$cmake_prefix")
  [ -z "$toolchain" ] || cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  # pkg-config's settings for hostlayer.pc are not the engine's: CMake finds
  # libcurl as an engine's build would, through the toolchain's pkg-config.
  run_logged "$work/cmake-configure.log" env -u PKG_CONFIG_SYSROOT_DIR -u PKG_CONFIG_LIBDIR \
    cmake "${cmake_args[@]}"
  run_logged "$work/cmake-build.log" cmake --build "$work/consumer-build"
  out=$("$work/consumer-build/consumer" "$work/hello.txt") || fail "the CMake consumer failed"
  [ "$out" = "hello from a consumer" ] || fail "the CMake consumer printed '$out'"
  # The libcurl that the CMake package handed on is of the engine's
  # architecture (an i386 engine once got the amd64 one).
  local curl_library
  curl_library=$(sed -n 's/^CURL_LIBRARY_RELEASE:FILEPATH=//p' "$work/consumer-build/CMakeCache.txt")
  [ "$(elf_class "$curl_library")" = "$(elf_class "$work/consumer-build/consumer")" ] ||
    fail "the CMake consumer was given $curl_library, of another architecture"

  # Loading with dlopen: the layer's libcurl functions must already be in the
  # process. Without libcurl the load itself fails...
  cat >"$work/bare_dlopen.c" <<'EOF'
#include <dlfcn.h>
#include <stdio.h>
int main(void) {
  void *layer = dlopen("libhostlayer.so.1", RTLD_NOW);
  if (layer != NULL) return 0;
  printf("%s\n", dlerror());
  return 1;
}
EOF
  # shellcheck disable=SC2086
  run_logged "$work/bare-build.log" "$cc" $cflags "$work/bare_dlopen.c" -o "$work/bare_dlopen" -ldl
  if out=$(LD_LIBRARY_PATH=$libdir "$work/bare_dlopen"); then
    fail "the layer loaded into a process without libcurl"
  fi
  [[ $out == *"undefined symbol: curl_"* ]] || fail "dlopen without libcurl said '$out'"

  # ...and the example engine, which loads libcurl with global binding first,
  # reads a data file by broker id and again as a file:// URL.
  flags=$(pkg-config --cflags hostlayer)
  # shellcheck disable=SC2086
  run_logged "$work/engine-build.log" "$cc" $cflags -Wall -Wextra -Werror $flags \
    "$source/examples/engine/engine.c" -o "$work/engine" -ldl
  out=$(LD_LIBRARY_PATH=$libdir "$work/engine" "$work/data" voice/a) ||
    fail "the dlopen engine failed"
  want=$(printf 'voice a\nvoice a')
  [ "$out" = "$want" ] || fail "the dlopen engine printed '$out'"
}
