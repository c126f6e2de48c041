#!/usr/bin/env bash
# Instructions the real agent (`tarnwick run`) runs per forwarded chat
# request on its connection threads, counted by callgrind: a count, not a
# time, so it stays the same from run to run on a machine whose load moves
# the CPU figures of the load benches by several percent. The agent takes a
# warm-up, its counters are zeroed, and it answers a fixed number of whole
# requests on 4 keep-alive connections. The same agent with its request log
# at warn is the baseline, so the ratio is what the two INFO lines cost.
# Reports; never fails on the figures.
#
#   bench/agent_instructions_bench.sh     # builds build/bench (Release) first
#   REQUESTS=2000 bench/agent_instructions_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server chat_gateway
command -v valgrind >/dev/null || { echo "valgrind is missing: run scripts/deps" >&2; exit 1; }
requests=${REQUESTS:-1000}
warm_up=300

start_chat_gateway

# A wrk script that stops after N replies.
stop_after() {
  post_script "after-$1" '{"model":"bench","stream":false,"messages":[{"role":"user","content":"hello"}]}'
  cat >>"$scratch/after-$1.lua" <<LUA
local count = 0
function response(status, headers, body)
  count = count + 1
  if count >= $1 then wrk.thread:stop() end
end
LUA
}
stop_after "$warm_up"
stop_after "$requests"

# Runs one agent under callgrind, counting only its connection threads, and
# prints the instructions per request.
#   count_agent NAME [VARIABLE=VALUE...]
count_agent() {
  local name=$1 out="$scratch/$1.callgrind"
  shift
  agent_launcher=(valgrind --tool=callgrind --callgrind-out-file="$out"
    '--toggle-collect=std::thread::_State_impl<std::thread::_Invoker<std::tuple<strell_core::runtime::ThreadContexts::*')
  start_chat_agent "$name" "$engine_port" "$@"
  local pid=$agent_pid port=$agent_port
  port_wait_seconds=120 wait_for_ports "$port"
  local url="http://127.0.0.1:$port/v1/chat/completions"
  wrk -t1 -c4 -d120s -s "$scratch/after-$warm_up.lua" "$url" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local answered
  answered=$(wrk -t1 -c4 -d300s -s "$scratch/after-$requests.lua" "$url" | awk '/requests in/ {print $1}')
  callgrind_control -d "$pid" >/dev/null 2>&1
  local dump total
  dump=$(ls -t "$out".* | head -1)
  total=$(callgrind_annotate "$dump" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
  kill "$pid" 2>/dev/null || true
  awk -v t="${total:-0}" -v n="${answered:-0}" 'BEGIN {printf "%.0f\n", (n > 0 ? t / n : 0)}'
}

# The two agents are counted side by side, each in a shell of its own: a
# count doesn't mind sharing the machine. Whatever ends the run, the agents
# those shells started end with it.
trap 'pkill -f -- "--root $scratch/" 2>/dev/null || true; cleanup' EXIT
count_agent info >"$scratch/info.count" &
info_job=$!
count_agent warn TARNWICK_LOG=warn >"$scratch/warn.count" &
warn_job=$!
wait "$info_job" "$warn_job"
figure agent_instructions_per_request "$(cat "$scratch/info.count")" "$(cat "$scratch/warn.count")" instructions 0
