#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#   fuzz/run.sh [seconds per target, default 60]
# Any finding fails the run; the input that found it is left in
# fuzz/build/<target>-crash-* to become a regression test.
set -euo pipefail
cd "$(dirname "$0")"
source ../scripts/packages.sh
links_install_missing clang libclang-rt-14-dev
seconds=${1:-60}
CXX=clang++ cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
for target in get_digest url_encode response_sink; do
  work=build/corpus-$target
  mkdir -p "$work"
  echo "fuzzing $target for ${seconds}s"
  # -close_fd_mask=1: the refusals print lines on standard output.
  (cd build && ./fuzz_$target -max_total_time="$seconds" -close_fd_mask=1 -artifact_prefix="$target-" \
      -print_final_stats=1 "corpus-$target" "../corpus/$target") 2>&1 | tail -n 12
done
