#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/, the label threads: host
#                                threads against the libraries' and gateway-host's threads
#   scripts/test.sh --arch arm64 cross build for aarch64 in build-arm64/, the whole suite
#                                under qemu-user against this machine's brokers and servers
#   scripts/test.sh --slow       the label slow (long partitions, the 64 kbit/s upload:
#                                about 10 minutes) on the plain build; the others leave it out
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
select=(-LE slow)
cross=""
case "${1:-}" in
  # The benchmark programs are built and run by bench/run.sh on a plain
  # build; the sanitizer and cross builds leave them out to save CI time.
  --sanitize) build=build-asan; flags+=(-DLINKS_SANITIZE=ON -DLINKS_BUILD_BENCH=OFF) ;;
  --tsan) build=build-tsan; flags+=(-DLINKS_TSAN=ON -DLINKS_BUILD_BENCH=OFF); select=(-L threads) ;;
  --slow) select=(-L slow) ;;
  --arch)
    case "${2:-}" in
      arm64 | aarch64) cross=arm64; build=build-arm64
        flags+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" -DLINKS_BUILD_BENCH=OFF) ;;
      *) echo "$0: supported architectures: arm64" >&2; exit 2 ;;
    esac ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --tsan | --slow | --arch arm64]" >&2; exit 2 ;;
esac

links_install_missing
[ -z "$cross" ] || links_install_missing_cross "$cross"
links_install_aedes "$build"
jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
# The tests mostly wait on brokers and servers, so run more than the cores.
parallel=$((jobs * 2)); [ "$parallel" -lt 8 ] && parallel=8; [ "$parallel" -gt 16 ] && parallel=16
ctest --test-dir "$build" --output-on-failure -j "$parallel" "${select[@]}"
