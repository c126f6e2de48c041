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

for kind in whole stream; do
  if [[ $kind == stream ]]; then stream=true; else stream=false; fi
  post_script "$kind" '{"model":"bench","stream":'"$stream"',"messages":[{"role":"user","content":"hello"}]}'
done
for kind in whole stream; do
  for conns in 1 64; do
    url=/v1/chat/completions
    read -r g_rps g_p50 < <(wrk_figures "http://127.0.0.1:$gateway_port$url" "$conns" -s "$scratch/$kind.lua")
    read -r d_rps d_p50 < <(wrk_figures "http://127.0.0.1:$engine_port$url" "$conns" -s "$scratch/$kind.lua")
    name="agent_chat_${kind}_c${conns}"
    report "$name" "$g_rps" "$g_p50" "$d_rps" "$d_p50"
    if [[ $kind == stream ]]; then
      awk -v n="$name" -v g="$g_p50" -v s="$d_p50" \
        'BEGIN {printf "%s_per_chunk_added: %.2f us (baseline 0.00 us, ratio %.2f)\n", n, (g - s) / 501, (s > 0 ? g / s : 0)}'
    fi
  done
done
