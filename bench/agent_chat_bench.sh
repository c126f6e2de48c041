#!/usr/bin/env bash
# Chat completions through the real agent (`tarnwick run`), whose own route
# sends them to a cloud provider played by the stand-in engine: the added
# latency (p50) and the throughput against the stand-in asked directly in the
# same run, at 1 and 64 keep-alive connections, whole and streamed (500 small
# chunks). Unlike chat_bench.sh this measures the wiring the agent adds too.
# Reports; never fails on the figures.
#
#   bench/agent_chat_bench.sh          # builds build/bench (Release) first
#   DURATION=10s bench/agent_chat_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server
engine_port=$(free_port)
gateway_port=$(free_port)
"$build/static_server" "$engine_port" &
pids+=($!)
mkdir -m 700 -p "$scratch/run" "$scratch/root/state"
cat >"$scratch/root/state/desired.json" <<JSON
{"pipelines":[],"routing":{"kind":"cloud","provider":"mistral","model":"bench"}}
JSON
XDG_RUNTIME_DIR="$scratch/run" TARNWICK_SUPERVISED=1 TARNWICK_SERVE_PORT=$gateway_port NO_COLOR=1 \
  TARNWICK_MISTRAL_BASE="http://127.0.0.1:$engine_port/v1" MISTRAL_API_KEY=bench-key \
  "$build/tarnwick" --root "$scratch/root" run >"$scratch/agent.out" 2>&1 &
pids+=($!)
wait_for_ports "$engine_port" "$gateway_port"

chat_figures agent_chat "$gateway_port" "$engine_port"
