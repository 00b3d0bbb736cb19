#!/usr/bin/env bash
# Writes the ABI of a built library as text, one fact a line, for a baseline
# (abi/signatures-ARCH.txt) that a later build is compared with line by line:
#   - each exported function's signature with its typedef names, read from
#     the library's own debug information, and what each of those typedefs is;
#   - each record and function table of the header, with every field's
#     offset and size and the record's size;
#   - the value of each result code and constant, from the header compiled
#     into a small program by the flavour's compiler.
# Exported names come from EXPORTS (tests/core/exports.txt); a name without a
# function in the debug information fails, so every one of them has its
# signature here. Header-only inline functions are not exports and do not
# appear.
#   signatures.sh LIBRARY DEBUG_DIR INCLUDE_DIR EXPORTS CC
#     LIBRARY      the shared library (stripped with DEBUG_DIR holding its
#                  .build-id debug file, or unstripped with DEBUG_DIR empty)
#     INCLUDE_DIR  where hostlayer.h is (the packaged one for packages)
#     CC           the C compiler of the library's flavour
set -euo pipefail
lib=$1 debug=$2 include=$3 exports=$4 cc=$5
header=$include/hostlayer.h
work=$(mktemp -d /tmp/hostlayer-signatures-XXXXXX)
trap "rm -rf '$work'" EXIT
fail() { echo "signatures: $*" >&2; exit 1; }
[ -f "$header" ] || fail "no $header"
command -v gdb >/dev/null || fail "gdb is not installed"

mapfile -t names < <(grep -v '^ *$' "$exports" | sort)
# The records and tables: every struct the header defines.
mapfile -t records < <(sed -n 's/^\(typedef \)\{0,1\}struct \([A-Za-z_][A-Za-z0-9_]*\) {.*/\2/p' "$header" | sort -u)
# The typedefs of scalars the header declares (ResultCode, EntryKind, ...)
# and the fixed-width integers: those that the signatures and records name
# are read in a second pass, so that a header-only addition naming another
# type changes nothing here.
mapfile -t typedefs < <(sed -n 's/^typedef \([^{]*[^ ]\) \([A-Za-z_][A-Za-z0-9_]*\);.*/\1 \2/p' "$header" |
                        grep -v '^struct ' | awk '{ print $NF }')

gdb_read() {  # gdb_read KIND COMMAND NAME...: "@KIND NAME" and COMMAND's answer for each
  local kind=$1 command=$2 name args=()
  shift 2
  for name in "$@"; do args+=(-ex "echo @$kind $name\\n" -ex "$command $name"); done
  gdb -nx -batch -iex "set debug-file-directory ${debug:-/nonexistent}" -iex 'set width 0' \
    "${args[@]}" "$lib" 2>&1 || true
}
{
  gdb_read function whatis "${names[@]}"
  gdb_read record 'ptype/o struct' "${records[@]}"
} >"$work/gdb.out"
mapfile -t scalars < <(grep -v '^@' "$work/gdb.out" | grep -oE '\b[A-Za-z_][A-Za-z0-9_]*\b' | sort -u |
                       grep -xE "$(IFS='|'; echo "${typedefs[*]}")|u?int(8|16|32|64|ptr)_t|size_t")
gdb_read typedef ptype "${scalars[@]}" >>"$work/gdb.out"

# One line a fact: "function NAME: TYPE", "typedef NAME: TYPE", and for a
# record "record NAME: OFFSET SIZE FIELD" a field and "record NAME: size N".
awk '
  /^@/ { kind = substr($1, 2); name = $2; next }
  kind == "function" || kind == "typedef" {
    if ($0 !~ /^type = /) { print "missing " kind " " name ": " $0; next }
    sub(/^type = /, ""); print kind " " name ": " $0; next
  }
  kind == "record" {
    if ($0 ~ /^No struct type/) { print "missing record " name; next }
    if (match($0, /^\/\* *[0-9]+ *(: *[0-9]+)? *\| *[0-9]+ \*\//)) {
      head = substr($0, 3, RLENGTH - 4); field = substr($0, RLENGTH + 1)
      gsub(/^ +| +$/, "", field); sub(/^type = /, "", field)
      gsub(/ +/, " ", head); gsub(/ *\| */, " ", head); gsub(/^ | $/, "", head)
      print "record " name ": " head " " field; next
    }
    if (match($0, /total size \(bytes\): *[0-9]+/)) {
      size = substr($0, RSTART, RLENGTH); sub(/.*: */, "", size)
      print "record " name ": size " size
    }
  }' "$work/gdb.out" >"$work/types.txt"
if grep '^missing ' "$work/types.txt" >&2; then
  fail "$lib: the debug information lacks the above (is it unstripped, or DEBUG_DIR right?)"
fi
[ "$(grep -c '^function ' "$work/types.txt")" -eq "${#names[@]}" ] || fail "not every export was read"
! grep '^function [^:]*: [^(]*$' "$work/types.txt" >&2 || fail "the exports above are not functions"

# The codes and constants, as the flavour's compiler gives them.
{
  echo '#include <stdio.h>'
  echo '#include "hostlayer.h"'
  echo '#define PRINT_CODE(name, value, meaning) printf("code %s: 0x%08x\n", #name, (unsigned)(name));'
  echo '#define PRINT(name) printf("constant %s: 0x%08x\n", #name, (unsigned)(name));'
  echo 'int main(void) {'
  echo '  HOSTLAYER_RESULT_MAP(PRINT_CODE)'
  sed -n 's/^#define \([A-Z][A-Z0-9_]*\) \(0x[0-9a-fA-F]*u\{0,1\}\|[0-9][0-9]*u\{0,1\}\)$/  PRINT(\1)/p' "$header"
  grep -oE '\b(ENTRY|URL_SCHEME)_[A-Z]+ = ' "$header" | sed 's/ = $//; s/.*/  PRINT(&)/'
  echo '  return 0;'
  echo '}'
} >"$work/values.c"
"$cc" -I"$include" -o "$work/values" "$work/values.c" || fail "$cc cannot compile the header's values"
"$work/values" >"$work/values.txt" || fail "the program of the header's values did not run"

cat "$work/types.txt" "$work/values.txt"
