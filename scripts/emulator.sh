#!/usr/bin/env bash
# Runs a program built for this machine or for another architecture:
#   scripts/emulator.sh PROGRAM [ARGUMENTS...]
# A program of this machine's architecture runs as it is; an aarch64 one on
# another machine runs under qemu-user, which finds the :arm64 loader and
# libraries in their multiarch folders. Every program that the tests and
# scripts start from a build goes through here, since binfmt_misc may not be
# there to pick the emulator.
#
# No -L and no QEMU_LD_PREFIX: with the cross toolchain's folder as prefix,
# qemu mixes that loader with libc6:arm64 and threaded programs spin.
set -euo pipefail
program=${1:?usage: emulator.sh PROGRAM [ARGUMENTS...]}
[ -f "$program" ] || program=$(command -v "$program") || { echo "emulator.sh: no program $1" >&2; exit 127; }

# e_machine, the 16-bit field at offset 18 of the ELF header (little endian).
machine=$(od -An -tu2 -j18 -N2 "$program" 2>/dev/null | tr -d ' ')
case "$machine" in
  183) arch=aarch64 ;;
  62) arch=x86_64 ;;
  *) exec "$@" ;;  # scripts and other files the kernel runs itself
esac
[ "$arch" != "$HOSTTYPE" ] || exec "$@"

unset QEMU_LD_PREFIX
for qemu in "qemu-$arch-static" "qemu-$arch"; do
  command -v "$qemu" >/dev/null && exec "$qemu" "$program" "${@:2}"
done
echo "emulator.sh: $program is an $arch program and neither qemu-$arch-static nor qemu-$arch is installed" >&2
exit 127
