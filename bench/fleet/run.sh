#!/usr/bin/env bash
# The fleet benchmark: N gateway-host processes against one mosquitto with a
# TLS-PSK listener and against a 3-node RabbitMQ cluster behind one stunnel
# TLS-PSK terminator per node, with a Digest server-info endpoint that
# spreads them over the live nodes. Installs what is missing, builds a
# Release tree in build-bench/ and prints a table (bench/RESULTS.md, Fleet).
#   bench/fleet/run.sh                 50 gateways, both brokers
#   bench/fleet/run.sh --n 1000        a thousand (15 cores, a few GiB)
#   bench/fleet/run.sh --smoke         6 gateways, for CI
#   bench/fleet/run.sh --silent        also a node that stops answering (2 min more)
# Other options: --broker mosquitto|rabbitmq|both, --rate MSG/S (the local
# device stream during the failover, default 1), --failover S and --retry S
# (gateway-host's settings, default 5 and 2), --results FILE.
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=../../scripts/packages.sh
source scripts/packages.sh
links_install_missing

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLINKS_BUILD_BENCH=ON -DLINKS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_fleet gateway-host -j "$(nproc)" >/dev/null

echo "Cores: $(nproc); $(uname -srm); $(date -u +%Y-%m-%d)"
echo
echo "| Broker | N | Figure | Value | Target | Met |"
echo "|---|---|---|---|---|---|"
started=$(date +%s)
"$build/bench/fleet/bench_fleet" --host "$build/bin/gateway-host" "$@"
echo
echo "Ran in $(( $(date +%s) - started )) s."
