#!/usr/bin/env bash
# Builds and runs the benchmarks, then prints the table.
#   bench/run.sh           full counts, a few minutes
#   bench/run.sh --smoke   tiny counts, for CI: proves the programs still run
# Library and raw dependency are measured side by side in the same run,
# alternating, several rounds; the table shows medians and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=()
case "${1:-}" in
  --smoke) mode=(--smoke) ;;
  "") ;;
  *) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac

# The build's packages and what the benchmarks start: mosquitto (and its
# mosquitto_passwd), lighttpd, htdigest (apache2-utils) and the curl command
# line. All are in the project's list; nothing extra to add.
# shellcheck source=../scripts/packages.sh
source scripts/packages.sh
links_install_missing

build=build-bench
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLINKS_BUILD_BENCH=ON -DLINKS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench -j "$jobs" >/dev/null

results=$(mktemp)
trap 'rm -f "$results"' EXIT
started=$(date +%s)
# bench_uart runs twice: against a raw client that prints nothing, and
# against one that prints the same result line as publishFromUart.
for run in bench_cloud bench_local bench_uart "bench_uart --raw-line" bench_network bench_outbox; do
  read -r program extra <<<"$run"
  if [ -x "$build/bench/$program" ]; then
    "$build/bench/$program" "${mode[@]}" $extra --results "$results"
  else
    echo "$program: not built (its library is missing)" >&2
  fi
done
elapsed=$(( $(date +%s) - started ))

echo
echo "Cores: $(nproc); $(uname -srm); $(date -u +%Y-%m-%d)${mode:+; smoke counts, not a measurement}"
echo
echo "| Benchmark | Ratio | Library (median) | Raw dependency (median) | Target | Met |"
echo "|---|---|---|---|---|---|"
cat "$results"
echo
echo "Ran in ${elapsed} s."
