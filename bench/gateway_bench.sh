#!/usr/bin/env bash
# Gateway load bench: requests per second and latency of /healthz and
# /v1/models through the running agent's gateway, with 1 and 64 keep-alive
# connections (wrk), beside a minimal static server on the same libraries
# measured in the same run. Reports; never fails on the figures.
#
#   bench/gateway_bench.sh            # builds build/bench (Release) first
#   DURATION=10s bench/gateway_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server
gateway_port=$(free_port)
static_port=$(free_port)
mkdir -m 700 -p "$scratch/run"
XDG_RUNTIME_DIR="$scratch/run" TARNWICK_SUPERVISED=1 TARNWICK_SERVE_PORT=$gateway_port TARNWICK_LOG=warn NO_COLOR=1 \
  "$build/tarnwick" --root "$scratch/root" run >"$scratch/agent.out" 2>&1 &
pids+=($!)
"$build/static_server" "$static_port" &
pids+=($!)
wait_for_ports "$gateway_port" "$static_port"

for path in /healthz /v1/models; do
  for conns in 1 64; do
    read -r g_rps g_p50 < <(wrk_figures "http://127.0.0.1:$gateway_port$path" "$conns")
    read -r s_rps s_p50 < <(wrk_figures "http://127.0.0.1:$static_port$path" "$conns")
    report "gateway${path//\//_}_c${conns}" "$g_rps" "$g_p50" "$s_rps" "$s_p50"
  done
done
