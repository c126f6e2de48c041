#!/usr/bin/env bash
# Chat completions through the gateway against a stand-in engine: the
# gateway's added latency (p50) and its throughput against the engine asked
# directly in the same run, at 1 and 64 keep-alive connections, for whole
# replies and for streamed replies of 500 small chunks (with the added time
# per relayed chunk). Reports; never fails on the figures.
#
#   bench/chat_bench.sh            # builds build/bench (Release) first
#   DURATION=10s bench/chat_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets chat_gateway static_server
start_chat_gateway

for kind in whole stream; do
  if [[ $kind == stream ]]; then stream=true; else stream=false; fi
  post_script "$kind" '{"model":"bench","stream":'"$stream"',"messages":[{"role":"user","content":"hello"}]}'
done

for kind in whole stream; do
  for conns in 1 64; do
    url=/v1/chat/completions
    read -r g_rps g_p50 < <(wrk_figures "http://127.0.0.1:$gateway_port$url" "$conns" -s "$scratch/$kind.lua")
    read -r d_rps d_p50 < <(wrk_figures "http://127.0.0.1:$engine_port$url" "$conns" -s "$scratch/$kind.lua")
    name="chat_${kind}_c${conns}"
    report "$name" "$g_rps" "$g_p50" "$d_rps" "$d_p50"
    if [[ $kind == stream ]]; then
      awk -v n="$name" -v g="$g_p50" -v s="$d_p50" \
        'BEGIN {printf "%s_per_chunk_added: %.2f us (baseline 0.00 us, ratio %.2f)\n", n, (g - s) / 501, (s > 0 ? g / s : 0)}'
    fi
  done
done
