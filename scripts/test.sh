#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh              plain build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer in build-tsan/, the tests in which host
#                                threads call the operations during set-up and teardown
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

build=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
select=()
case "${1:-}" in
  --sanitize) build=build-asan; flags+=(-DLINKS_SANITIZE=ON) ;;
  --tsan) build=build-tsan; flags+=(-DLINKS_TSAN=ON); select=(-R HostThreads) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --tsan]" >&2; exit 2 ;;
esac

links_install_missing
jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}"
cmake --build "$build" -j "$jobs"
# The tests mostly wait on brokers and servers, so run more than the cores.
parallel=$((jobs * 2)); [ "$parallel" -lt 8 ] && parallel=8; [ "$parallel" -gt 16 ] && parallel=16
ctest --test-dir "$build" --output-on-failure -j "$parallel" "${select[@]}"
