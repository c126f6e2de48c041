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
# Streams are also asked for by an Anthropic Messages and an OpenAI
# Responses client, which the agent translates, beside the untranslated one.
#
# Two tables, because a workstation is in one of two states. With cores to
# spare (the first table) every process has a core of its own, and the
# figures say how fast the gateway forwards. On a device whose engine takes
# the cores (the second, "pinned"), the upstream, both proxies and the
# agents share two cores and wrk runs on a third: every microsecond a
# forwarder spends is taken from the upstream and shows in the throughput,
# so the CPU per request is what counts there.
#
# The agent's resident memory is reported idle, right after the pinned
# 64-connection run and once the load has passed, beside HAProxy's. Then the agent's request log is
# counted against the requests it answered, after an orderly stop and after
# a crash. Reports; never fails on the figures.
#
#   bench/proxies_bench.sh            # builds build/bench (Release) first
#   DURATION=10s ROUNDS=2 bench/proxies_bench.sh      # rounds of each table
#   PINNED_CORES=3,7 WRK_CORE=11 bench/proxies_bench.sh  # the pinned table's cores
#   TABLES=pinned bench/proxies_bench.sh                 # one of the two tables
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_bench_targets tarnwick static_server chat_gateway
for tool in haproxy nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/deps" >&2; exit 1; }
done
# Rounds of each table (the pinned one three unless ROUNDS says).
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
post_script messages '{"model":"bench","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hello"}]}'
post_script responses '{"model":"bench","stream":true,"input":"hello"}'
chunks=501  # the 500 chunks and [DONE]
rows=(direct haproxy nginx harness agent agent_warn)
# Streams only: the same stream asked for by an Anthropic Messages and an
# OpenAI Responses client, translated by the agent from chat completions.
translated_rows=(agent_messages agent_responses)
port_of() {
  case $1 in
    direct) echo "$engine_port" ;; haproxy) echo "$haproxy_port" ;; nginx) echo "$nginx_port" ;;
    harness) echo "$gateway_port" ;; agent | agent_messages | agent_responses) echo "$info_port" ;;
    agent_warn) echo "$warn_port" ;;
  esac
}
pids_of() {
  case $1 in
    direct) echo "${pids[0]}" ;; haproxy) echo "$haproxy_pid" ;; nginx) nginx_pids ;;
    harness) echo "$harness_pid" ;; agent | agent_messages | agent_responses) echo "$info_pid" ;;
    agent_warn) echo "$warn_pid" ;;
  esac
}
path_of() {
  case $1 in
    agent_messages) echo /v1/messages ;; agent_responses) echo /v1/responses ;; *) echo /v1/chat/completions ;;
  esac
}
script_of() {
  case $1 in
    agent_messages) echo messages ;; agent_responses) echo responses ;; *) echo "$2" ;;
  esac
}
per_chunk() { awk -v a="$1" -v c=$chunks 'BEGIN {print a / c}'; }

# The agent's resident memory beside HAProxy's.
rss_figure() {
  awk -v n="$1" -v a="$(rss_kib "$info_pid")" -v s="$(rss_kib "$haproxy_pid")" \
    'BEGIN {printf "%s: %.1f MB (baseline %.1f MB, ratio %.2f)\n", n, a / 1024, s / 1024, (s > 0 ? a / s : 0)}'
}

# The median over the rounds of ROW's figure in ARRAY (round_cpu or
# round_rps) against HAProxy's in the same round: their ratio, or with
# "chunk" the CPU per streamed chunk ROW adds.
#   round_median ARRAY ROW [chunk]
round_median() {
  local -n figures=$1
  local round
  for ((round = 0; round < rounds; ++round)); do
    awk -v a="${figures[$2,$round]}" -v b="${figures[haproxy,$round]}" -v per="${3:-}" -v n=$chunks \
      'BEGIN {if (per != "") print (a - b) / n; else if (b > 0) print a / b}'
  done | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}
declare -A round_rps round_cpu

# One table of figures: whole and streamed, at 1 and 64 connections, every
# row. The figures' names begin with PREFIX; a compact table of the same
# figures follows them.
#   proxies_table PREFIX
proxies_table() {
  local prefix=$1 kind conns row round r p c base name
  local -A rps p50 cpu
  for kind in whole stream; do
    for conns in 1 64; do
      local measured=("${rows[@]}")
      [[ $kind == stream ]] && measured+=("${translated_rows[@]}")
      for row in "${measured[@]}"; do rps[$row]=0 p50[$row]=0 cpu[$row]=0; done
      # Rounds interleave the rows, so a change in the machine's load falls
      # on all of them alike; the figures are the rounds' means.
      for ((round = 0; round < rounds; ++round)); do
        for row in "${measured[@]}"; do
          read -r r p c < <(wrk_cpu_figures "http://127.0.0.1:$(port_of "$row")$(path_of "$row")" "$conns" \
            "$(pids_of "$row")" -s "$scratch/$(script_of "$row" "$kind").lua")
          rps[$row]=$(awk -v a="${rps[$row]}" -v b="$r" -v n="$rounds" 'BEGIN {print a + b / n}')
          p50[$row]=$(awk -v a="${p50[$row]}" -v b="$p" -v n="$rounds" 'BEGIN {print a + b / n}')
          cpu[$row]=$(awk -v a="${cpu[$row]}" -v b="$c" -v n="$rounds" 'BEGIN {print a + b / n}')
          round_rps[$row,$round]=$r round_cpu[$row,$round]=$c
        done
      done
      name="${prefix}_${kind}_c${conns}"
      local direct_p50=${p50[direct]}
      added() { awk -v g="$1" -v s="$direct_p50" 'BEGIN {print g - s}'; }
      for row in "${measured[@]}"; do
        [[ $row == direct ]] && continue
        case $row in
          haproxy) base=direct ;; agent_messages | agent_responses) base=agent ;; *) base=haproxy ;;
        esac
        figure "${name}_${row}_throughput" "${rps[$row]}" "${rps[$base]}" req/s 0
        figure "${name}_${row}_cpu_per_request" "${cpu[$row]}" "${cpu[$base]}" us 1
        if [[ $row == haproxy ]]; then
          figure "${name}_${row}_p50" "${p50[$row]}" "$direct_p50" us 1
        else
          figure "${name}_${row}_p50_added" "$(added "${p50[$row]}")" "$(added "${p50[$base]}")" us 1
        fi
        if [[ $kind == stream ]]; then
          figure "${name}_${row}_cpu_per_chunk" "$(per_chunk "${cpu[$row]}")" "$(per_chunk "${cpu[$base]}")" us 2
          figure "${name}_${row}_per_chunk_added" "$(per_chunk "$(added "${p50[$row]}")")" \
            "$(per_chunk "$(added "${p50[$base]}")")" us 2
        fi
      done
      # Beside the means, the median of each round's own ratio to HAProxy,
      # whose row runs just before the agents' in every round: a change in
      # the machine's load between rounds moves both sides of such a ratio.
      if ((rounds > 1)); then
        for row in agent agent_warn; do
          figure "${name}_${row}_cpu_per_request_round_median" "$(round_median round_cpu "$row")" 1 x 2
          figure "${name}_${row}_throughput_round_median" "$(round_median round_rps "$row")" 1 x 2
          if [[ $kind == stream ]]; then
            figure "${name}_${row}_cpu_per_chunk_added_round_median" "$(round_median round_cpu "$row" chunk)" 0 us 2
          fi
        done
      fi
      for row in "${measured[@]}"; do
        t_rps[$kind,$conns,$row]=${rps[$row]} t_p50[$kind,$conns,$row]=${p50[$row]} t_cpu[$kind,$conns,$row]=${cpu[$row]}
      done
      if [[ $prefix == proxies_pinned && $kind == whole && $conns == 64 ]]; then rss_figure proxies_agent_rss_after_c64; fi
    done
  done
  local measured=("${rows[@]}" "${translated_rows[@]}")
  for kind in whole stream; do
    echo "$prefix $kind: | row | c=1 p50 us | c=1 CPU/request us | c=64 req/s | c=64 CPU/request us |"
    for row in "${measured[@]}"; do
      [[ -n ${t_cpu[$kind,1,$row]:-} ]] || continue
      awk -v p="$prefix $kind" -v row="$row" -v a="${t_p50[$kind,1,$row]}" -v b="${t_cpu[$kind,1,$row]}" \
        -v c="${t_rps[$kind,64,$row]}" -v d="${t_cpu[$kind,64,$row]}" \
        'BEGIN {printf "%s: | %s | %.0f | %.1f | %.0f | %.1f |\n", p, row, a, b, c, d}'
    done
  done
}
declare -A t_rps t_p50 t_cpu

# The idle agent, before any load.
rss_figure proxies_agent_rss_idle

tables=${TABLES:-idle pinned}
# Idle cores: every process has the machine's cores to spare.
if [[ $tables == *idle* ]]; then
  proxies_table proxies
  report_load proxies_load_after
fi

# A busy device: its engine takes the cores, so the upstream, both proxies
# and the agents share two of them, wrk runs on a third. The three cores
# least busy over a second are taken, unless PINNED_CORES ("3,7") and
# WRK_CORE name them; their share of busy time before the run is reported.
if [[ $tables == *pinned* ]]; then
  read -r -a quiet < <(quiet_cores 3 | awk '{printf "%s ", $1} END {print ""}')
  pinned=${PINNED_CORES:-${quiet[0]},${quiet[1]}}
  wrk_core=${WRK_CORE:-${quiet[2]}}
  for pid in "${pids[0]}" "$harness_pid" "$haproxy_pid" $(nginx_pids) "$info_pid" "$warn_pid"; do
    taskset -a -p -c "$pinned" "$pid" >/dev/null
  done
  wrk_launcher=(taskset -c "$wrk_core")
  echo "proxies_pinned: the upstream, the proxies and the agents on cores $pinned, wrk on core $wrk_core"
  quiet_cores | awk -v want=",$pinned,$wrk_core," 'index(want, "," $1 ",") {printf "proxies_pinned_core_%s_busy: %.2f share (baseline 0.00 share, ratio 0.00)\n", $1, $2}'
  report_load proxies_pinned_load_before
  rounds=${ROUNDS:-3}
  proxies_table proxies_pinned
  report_load proxies_pinned_load_after
  # Once the gateway has been quiet for a housekeeping pass (5 s), the agent
  # gives the heap's free pages back.
  sleep 12
  rss_figure proxies_agent_rss_after_rest
  wrk_launcher=()
fi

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
