#!/usr/bin/env bash
# Translated streams through the gateway: a provider that speaks only chat
# completions (the stand-in engine as a cloud provider) streams 500 small
# chunks, asked for by an Anthropic Messages client and by an OpenAI
# Responses client, beside the same stream asked for untranslated as chat
# completions through the same gateway in the same run: the time per chunk
# and what the translation adds to it. Reports; never fails on the figures.
#
#   bench/translated_bench.sh            # builds build/bench (Release) first
#   DURATION=10s bench/translated_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets chat_gateway static_server
start_chat_gateway cloud

chunks=501  # the 500 chunks and [DONE]
post_script chat '{"model":"bench","stream":true,"messages":[{"role":"user","content":"hello"}]}'
post_script messages '{"model":"bench","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]}'
post_script responses '{"model":"bench","stream":true,"input":"hello"}'

url="http://127.0.0.1:$gateway_port"
read -r _ chat_p50 < <(wrk_figures "$url/v1/chat/completions" 1 -s "$scratch/chat.lua")
for kind in messages responses; do
  path=/v1/$kind
  read -r _ p50 < <(wrk_figures "$url$path" 1 -s "$scratch/$kind.lua")
  awk -v n="${kind}_stream" -v g="$p50" -v s="$chat_p50" -v c="$chunks" 'BEGIN {
    printf "%s_per_chunk: %.2f us (baseline %.2f us, ratio %.2f)\n", n, g / c, s / c, (s > 0 ? g / s : 0)
    printf "%s_per_chunk_added: %.2f us (baseline 0.00 us, ratio %.2f)\n", n, (g - s) / c, (s > 0 ? g / s : 0)
  }'
done
