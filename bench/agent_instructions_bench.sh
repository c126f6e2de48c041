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

# Sends N requests to URL on 4 connections, for at most SECONDS, and prints
# wrk's count of the replies. Its script stops wrk's thread at the Nth reply
# and leaves a mark; wrk itself would wait out its whole duration after
# that, so it is sent SIGINT once the mark is there, and prints its figures
# as at the end of a run. NAME keeps the files of runs side by side apart.
#   answer_count NAME N SECONDS URL
answer_count() {
  local run="$scratch/$1-after-$2" wrk_pid
  post_script "$1-after-$2" '{"model":"bench","stream":false,"messages":[{"role":"user","content":"hello"}]}'
  cat >>"$run.lua" <<LUA
local count = 0
function response(status, headers, body)
  count = count + 1
  if count == $2 then
    wrk.thread:stop()
    io.open("$run.done", "w"):close()
  end
end
LUA
  rm -f "$run.done"
  wrk -t1 -c4 -d"$3"s -s "$run.lua" "$4" >"$run.out" &
  wrk_pid=$!
  while [[ ! -e $run.done ]] && kill -0 "$wrk_pid" 2>/dev/null; do sleep 0.1; done
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  awk '/requests in/ {print $1}' "$run.out"
}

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
  answer_count "$name" "$warm_up" 120 "$url" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  local answered
  answered=$(answer_count "$name" "$requests" 300 "$url")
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
