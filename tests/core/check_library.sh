#!/usr/bin/env bash
# Checks the built library's boundary with the loader: the exact set of
# exported names, its needed libraries, and what it leaves for the process
# to provide.
#   check_library.sh LIBRARY EXPECTED_EXPORTS [sanitized]
set -euo pipefail
lib=$1
expected=$2
sanitized=${3:-0}
status=0

exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
if ! diff <(sort "$expected") <(printf '%s\n' "$exported"); then
  echo "exported names differ from $expected (< expected, > built)"
  status=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libhostlayer.so.1" ]; then
  echo "SONAME is '$soname', not libhostlayer.so.1"
  status=1
fi

if [ "$sanitized" != 1 ]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  if [ "$needed" != "libc.so.6 " ]; then
    echo "NEEDED is '$needed'; only libc.so.6 is allowed"
    status=1
  fi
  # Everything undefined comes from the C library or from the process's libcurl.
  stray=$(nm -D --undefined-only "$lib" | awk '{ print $2 }' |
    grep -v -E '@GLIBC_[0-9.]+$|^curl_easy_(init|cleanup|setopt|perform|getinfo|duphandle|strerror)$|^_(ITM_|_gmon_start|_cxa_finalize)' || true)
  if [ -n "$stray" ]; then
    echo "undefined symbols that neither libc nor libcurl provide:"
    printf '  %s\n' $stray
    status=1
  fi
fi

[ $status -eq 0 ] && echo "library boundary ok: $(printf '%s\n' "$exported" | wc -l) exports, NEEDED libc only"
exit $status
