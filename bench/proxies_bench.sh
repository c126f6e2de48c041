#!/usr/bin/env bash
# Chat completions forwarded by the gateway beside the best general reverse
# proxies, all in one run against the same upstream (the stand-in engine):
# HAProxy (4 threads, connections reused by whoever asks) and nginx (4
# workers, upstream keep-alive, replies relayed as they come), then the
# gateway in the bench harness (no agent around it, logging off) and the
# real agent (`tarnwick run`, with its request log at info, and again at
# warn). Whole and streamed (500 chunks) at 1 and 64 keep-alive connections:
# throughput, the p50 each adds to the upstream asked directly, the time
# added per streamed chunk, and CPU per forwarded request (user+sys of the
# forwarding processes from /proc over the requests). HAProxy is the
# baseline of every other row, the upstream asked directly HAProxy's own.
# Then the agent's request log is counted against the requests it answered,
# after an orderly stop and after a crash. Reports; never fails on the
# figures.
#
#   bench/proxies_bench.sh            # builds build/bench (Release) first
#   DURATION=10s ROUNDS=2 bench/proxies_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server chat_gateway
for tool in haproxy nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
rounds=${ROUNDS:-1}

start_chat_gateway
start_haproxy "$engine_port"
start_nginx "$engine_port"
start_chat_agent agent "$engine_port"
info_port=$agent_port info_pid=$agent_pid
start_chat_agent quiet "$engine_port" TARNWICK_LOG=warn
warn_port=$agent_port warn_pid=$agent_pid
wait_for_ports "$haproxy_port" "$nginx_port" "$info_port" "$warn_port"
sleep 1
harness_pid=${pids[1]}

report_load proxies_load_before

post_script whole '{"model":"bench","stream":false,"messages":[{"role":"user","content":"hello"}]}'
post_script stream '{"model":"bench","stream":true,"messages":[{"role":"user","content":"hello"}]}'
chunks=501  # the 500 chunks and [DONE]
rows=(direct haproxy nginx harness agent agent_warn)
port_of() {
  case $1 in
    direct) echo "$engine_port" ;; haproxy) echo "$haproxy_port" ;; nginx) echo "$nginx_port" ;;
    harness) echo "$gateway_port" ;; agent) echo "$info_port" ;; agent_warn) echo "$warn_port" ;;
  esac
}
pids_of() {
  case $1 in
    direct) echo "${pids[0]}" ;; haproxy) echo "$haproxy_pid" ;; nginx) nginx_pids ;;
    harness) echo "$harness_pid" ;; agent) echo "$info_pid" ;; agent_warn) echo "$warn_pid" ;;
  esac
}

declare -A rps p50 cpu
for kind in whole stream; do
  for conns in 1 64; do
    for row in "${rows[@]}"; do rps[$row]=0 p50[$row]=0 cpu[$row]=0; done
    # Rounds interleave the rows, so a change in the machine's load falls on
    # all of them alike; the figures are the rounds' means.
    for ((round = 0; round < rounds; ++round)); do
      for row in "${rows[@]}"; do
        read -r r p c < <(wrk_cpu_figures "http://127.0.0.1:$(port_of "$row")/v1/chat/completions" "$conns" \
          "$(pids_of "$row")" -s "$scratch/$kind.lua")
        rps[$row]=$(awk -v a="${rps[$row]}" -v b="$r" -v n="$rounds" 'BEGIN {print a + b / n}')
        p50[$row]=$(awk -v a="${p50[$row]}" -v b="$p" -v n="$rounds" 'BEGIN {print a + b / n}')
        cpu[$row]=$(awk -v a="${cpu[$row]}" -v b="$c" -v n="$rounds" 'BEGIN {print a + b / n}')
      done
    done
    prefix="proxies_${kind}_c${conns}"
    direct_p50=${p50[direct]}
    added() { awk -v g="$1" -v s="$direct_p50" 'BEGIN {print g - s}'; }
    for row in "${rows[@]}"; do
      [[ $row == direct ]] && continue
      if [[ $row == haproxy ]]; then base=direct; else base=haproxy; fi
      figure "${prefix}_${row}_throughput" "${rps[$row]}" "${rps[$base]}" req/s 0
      figure "${prefix}_${row}_cpu_per_request" "${cpu[$row]}" "${cpu[$base]}" us 1
      if [[ $row == haproxy ]]; then
        figure "${prefix}_${row}_p50" "${p50[$row]}" "$direct_p50" us 1
      else
        figure "${prefix}_${row}_p50_added" "$(added "${p50[$row]}")" "$(added "${p50[haproxy]}")" us 1
      fi
      if [[ $kind == stream ]]; then
        figure "${prefix}_${row}_per_chunk_added" "$(awk -v a="$(added "${p50[$row]}")" -v c=$chunks 'BEGIN {print a / c}')" \
          "$(awk -v a="$(added "${p50[haproxy]}")" -v c=$chunks 'BEGIN {print a / c}')" us 2
      fi
    done
  done
done
report_load proxies_load_after

# The request log keeps its two lines per request through a stop and a
# crash: each "reply finished" line against the replies the agent sent. Each
# check has an agent of its own, just started, so that the log trim (a
# minute apart) doesn't cut agent.log under the count; a count it cut anyway
# is said to be short.
agent_log=$scratch/agent/logs/agent.log
log_count() { grep -c "strell_core::requests: $1" "$agent_log" || true; }
log_check() {
  local name=$1 answered=$2
  figure "proxies_log_${name}_received_lines" "$(log_count received)" "$answered" lines 0
  figure "proxies_log_${name}_finished_lines" "$(log_count 'reply finished')" "$answered" lines 0
  if grep -q "^\[earlier lines trimmed" "$agent_log"; then
    echo "proxies_log_${name}: agent.log was trimmed during the count, so the counts above are short"
  fi
}
answered_by() {
  wrk -t1 -c64 -d2s -s "$scratch/whole.lua" "http://127.0.0.1:$1/v1/chat/completions" | awk '/requests in/ {print $1}'
}
log_through() {
  local name=$1 signal=$2 answered
  start_chat_agent agent "$engine_port"
  wait_for_ports "$agent_port"
  : >"$agent_log"
  answered=$(answered_by "$agent_port")
  kill -"$signal" "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  log_check "$name" "$answered"
}
kill -TERM "$info_pid"
wait "$info_pid" 2>/dev/null || true
log_through stop TERM
log_through crash SEGV
