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

chat_figures chat "$gateway_port" "$engine_port"
