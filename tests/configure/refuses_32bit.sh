#!/usr/bin/env bash
# A 32-bit target stops the configuration with one message that says which
# targets are supported, before any record's static_assert could fire.
# The native compiler in 32-bit mode stands in for any 32-bit target; only
# compiling is checked, so no 32-bit libraries are needed.
#   refuses_32bit.sh <source folder>
set -euo pipefail
source=$(cd "${1:?usage: refuses_32bit.sh <source folder>}" && pwd)
tmp=$(mktemp -d /tmp/gateway-32bit.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; cat "$tmp/configure.log" >&2; exit 1; }

status=0
CC=gcc CXX=g++ cmake -S "$source" -B "$tmp/build" -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY >"$tmp/configure.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a 32-bit configuration succeeded"
grep -q "4-byte pointers" "$tmp/configure.log" || fail "the compiler did not run in 32-bit mode"
[ "$(grep -c "CMake Error" "$tmp/configure.log")" -eq 1 ] || fail "not exactly one error"
tr -s ' \n' ' ' <"$tmp/configure.log" | grep -q "Only 64-bit Linux targets are supported" || fail "no word of the supported targets"
echo PASS
