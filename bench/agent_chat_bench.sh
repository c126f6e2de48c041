#!/usr/bin/env bash
# Chat completions through the real agent (`tarnwick run`), whose own route
# sends them to a cloud provider played by the stand-in engine: the added
# latency (p50) and the throughput against the stand-in asked directly in the
# same run, at 1 and 64 keep-alive connections, whole and streamed (500 small
# chunks). Unlike chat_bench.sh this measures the wiring the agent adds too.
# First it reports the idle agent's and the supervisor's resident memory.
# Reports; never fails on the figures.
#
#   bench/agent_chat_bench.sh          # builds build/bench (Release) first
#   DURATION=10s bench/agent_chat_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server
engine_port=$(free_port)
"$build/static_server" "$engine_port" &
pids+=($!)
start_chat_agent agent "$engine_port"
gateway_port=$agent_port
wait_for_ports "$engine_port" "$gateway_port"

# Resident memory once started and idle, beside the stand-in engine's (a
# server on the same libraries that does nothing else): the agent, and a
# supervisor started as a user would, with the agent it starts.
rss_row() {
  awk -v n="$1" -v a="$2" -v s="$(rss_kib "${pids[0]}")" \
    'BEGIN {printf "%s: %d KiB (baseline %d KiB, ratio %.2f)\n", n, a, s, (s > 0 ? a / s : 0)}'
}
sleep 2
rss_row agent_idle_rss "$(rss_kib "$agent_pid")"
supervised_port=$(free_port)
mkdir -m 700 -p "$scratch/run2" "$scratch/root2/state"
cp "$scratch/agent/state/desired.json" "$scratch/root2/state/"
XDG_RUNTIME_DIR="$scratch/run2" TARNWICK_SERVE_PORT=$supervised_port NO_COLOR=1 \
  TARNWICK_MISTRAL_BASE="http://127.0.0.1:$engine_port/v1" MISTRAL_API_KEY=bench-key \
  "$build/tarnwick" --root "$scratch/root2" run >"$scratch/supervisor.out" 2>&1 &
supervisor_pid=$!
wait_for_ports "$supervised_port"
sleep 2
rss_row supervisor_idle_rss "$(rss_kib "$supervisor_pid")"
for child in $(pgrep -P "$supervisor_pid"); do kill -INT "$child" 2>/dev/null || true; done
kill -INT "$supervisor_pid" 2>/dev/null || true
wait "$supervisor_pid" 2>/dev/null || true

chat_figures agent_chat "$gateway_port" "$engine_port"
