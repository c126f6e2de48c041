# Shared by the load benches: the Release build of their programs, ports,
# clean-up of the started programs, and wrk's figures. Sourced, never run.

duration=${DURATION:-5s}
build=build/bench
# The agents the benches start run without the desktop, whatever display the
# shell has.
unset DISPLAY WAYLAND_DISPLAY

# Builds the given targets in build/bench (Release, guided by its training's
# profile) unless SKIP_BUILD is set.
build_bench_targets() {
  if [[ -z "${SKIP_BUILD:-}" ]]; then
    STRELL_CMAKE_ARGS=-DSTRELL_BENCH=ON scripts/build-release "$build" "$@" >/dev/null
  fi
  command -v wrk >/dev/null || { echo "wrk is missing: run scripts/deps" >&2; exit 1; }
}

scratch=$(mktemp -d)
pids=()
agent_launcher=()
# What wrk runs under in wrk_cpu_figures (taskset, for one).
wrk_launcher=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until each port takes connections (10 s at most each, or
# $port_wait_seconds for a program that starts slowly, as under valgrind).
wait_for_ports() {
  for port in "$@"; do
    for _ in $(seq 1 $((${port_wait_seconds:-10} * 20))); do
      if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then break; fi
      sleep 0.05
    done
  done
}

# Starts the stand-in engine and the chat benches' gateway in front of it
# (arguments go on to chat_gateway) and sets engine_port and gateway_port.
start_chat_gateway() {
  engine_port=$(free_port)
  gateway_port=$(free_port)
  "$build/static_server" "$engine_port" &
  pids+=($!)
  TARNWICK_LOG=warn TARNWICK_LLM_BACKEND_PORT=$engine_port TARNWICK_MISTRAL_BASE="http://127.0.0.1:$engine_port/v1" \
    "$build/chat_gateway" "$gateway_port" "$engine_port" "$@" &
  pids+=($!)
  wait_for_ports "$engine_port" "$gateway_port"
}

# Writes $scratch/NAME.lua, a wrk script that POSTs the JSON body.
#   post_script NAME BODY
post_script() {
  cat >"$scratch/$1.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$2'
LUA
}

# wrk's figures for a URL: requests/s and the 50th percentile latency in µs.
#   wrk_figures URL CONNECTIONS [more wrk arguments]
wrk_figures() {
  local url=$1 conns=$2 out rps p50
  shift 2
  out=$(wrk -t1 -c"$conns" -d"$duration" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000000}}' <<<"$out")
  echo "$rps $p50"
}

# The three lines of one comparison: throughput, p50 and the p50 added.
#   report NAME GATEWAY_RPS GATEWAY_P50 BASELINE_RPS BASELINE_P50
report() {
  awk -v n="$1" -v g="$2" -v s="$4" \
    'BEGIN {printf "%s_throughput: %.0f req/s (baseline %.0f req/s, ratio %.2f)\n", n, g, s, (s > 0 ? g / s : 0)}'
  awk -v n="$1" -v g="$3" -v s="$5" \
    'BEGIN {printf "%s_p50: %.1f us (baseline %.1f us, ratio %.2f)\n", n, g, s, (s > 0 ? g / s : 0)}'
  awk -v n="$1" -v g="$3" -v s="$5" \
    'BEGIN {printf "%s_p50_added: %.1f us (baseline 0.0 us, ratio %.2f)\n", n, g - s, (s > 0 ? g / s : 0)}'
}

# The chat figures of a gateway against the engine it forwards to, whole and
# streamed (the stand-in's 500 chunks), at 1 and 64 connections.
#   chat_figures NAME GATEWAY_PORT ENGINE_PORT
chat_figures() {
  local prefix=$1 via=$2 direct=$3 kind stream conns name url=/v1/chat/completions
  for kind in whole stream; do
    if [[ $kind == stream ]]; then stream=true; else stream=false; fi
    post_script "$kind" '{"model":"bench","stream":'"$stream"',"messages":[{"role":"user","content":"hello"}]}'
  done
  for kind in whole stream; do
    for conns in 1 64; do
      read -r g_rps g_p50 < <(wrk_figures "http://127.0.0.1:$via$url" "$conns" -s "$scratch/$kind.lua")
      read -r d_rps d_p50 < <(wrk_figures "http://127.0.0.1:$direct$url" "$conns" -s "$scratch/$kind.lua")
      name="${prefix}_${kind}_c${conns}"
      report "$name" "$g_rps" "$g_p50" "$d_rps" "$d_p50"
      if [[ $kind == stream ]]; then
        awk -v n="$name" -v g="$g_p50" -v s="$d_p50" \
          'BEGIN {printf "%s_per_chunk_added: %.2f us (baseline 0.00 us, ratio %.2f)\n", n, (g - s) / 501, (s > 0 ? g / s : 0)}'
      fi
    done
  done
}

# ---- CPU per request and the reverse proxies set beside the gateway ----

clock_ticks=$(getconf CLK_TCK)

# The user+sys CPU time of the processes (all their threads), in clock ticks.
#   cpu_ticks PID...
cpu_ticks() {
  local total=0 pid ticks
  for pid in "$@"; do
    # Fields after the command name, which may hold spaces: utime and stime
    # are the 12th and 13th of them.
    ticks=$(awk '{sub(/^.*\) /, ""); split($0, f, " "); print f[12] + f[13]}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + ticks))
  done
  echo "$total"
}

# wrk's figures with the CPU the given processes spent meanwhile:
# requests/s, p50 in µs, CPU per request in µs.
#   wrk_cpu_figures URL CONNECTIONS "PID..." [more wrk arguments]
wrk_cpu_figures() {
  local url=$1 conns=$2 watched=$3 before after out rps p50 requests
  shift 3
  # shellcheck disable=SC2086
  before=$(cpu_ticks $watched)
  out=$("${wrk_launcher[@]}" wrk -t1 -c"$conns" -d"$duration" --latency "$@" "$url")
  # shellcheck disable=SC2086
  after=$(cpu_ticks $watched)
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  p50=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000000}}' <<<"$out")
  awk -v r="$rps" -v p="$p50" -v n="$requests" -v t=$((after - before)) -v hz="$clock_ticks" \
    'BEGIN {printf "%s %s %.2f\n", r, p, (n > 0 ? t / hz * 1000000 / n : 0)}'
}

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# One line in the house form.
#   figure NAME VALUE BASELINE UNIT [DECIMALS]
figure() {
  awk -v n="$1" -v g="$2" -v s="$3" -v u="$4" -v d="${5:-1}" \
    'BEGIN {printf "%s: %.*f %s (baseline %.*f %s, ratio %.2f)\n", n, d, g, u, d, s, u, (s > 0 ? g / s : 0)}'
}

# The machine's load while the bench runs, against its core count.
report_load() {
  awk -v n="$1" -v c="$(getconf _NPROCESSORS_ONLN)" '{printf "%s: %.2f runnable (baseline %d cores, ratio %.2f)\n", n, $1, c, $1 / c}' /proc/loadavg
}

# Every core with its share of busy time over one second (from /proc/stat,
# time taken by other machines counted busy), least busy first; the first N lines when N is given.
#   quiet_cores [N]
quiet_cores() {
  { grep '^cpu[0-9]' /proc/stat; sleep 1; grep '^cpu[0-9]' /proc/stat; } | awk '
    { id = substr($1, 4); busy = $2 + $3 + $4 + $7 + $8 + $9; total = busy + $5 + $6
      if (id in b0) { db[id] = busy - b0[id]; dt[id] = total - t0[id] } else { b0[id] = busy; t0[id] = total } }
    END { for (id in db) printf "%s %.4f\n", id, (dt[id] > 0 ? db[id] / dt[id] : 0) }' |
    sort -k2,2n -k1,1n | head -n "${1:-9999}"
}

# HAProxy in front of the upstream: 4 threads, connections to the upstream
# reused whoever asks. Sets haproxy_port and haproxy_pid.
#   start_haproxy UPSTREAM_PORT
start_haproxy() {
  haproxy_port=$(free_port)
  cat >"$scratch/haproxy.cfg" <<CFG
global
  nbthread 4
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend bench
  bind 127.0.0.1:$haproxy_port
  default_backend upstream
backend upstream
  http-reuse always
  server engine 127.0.0.1:$1
CFG
  haproxy -f "$scratch/haproxy.cfg" -db >"$scratch/haproxy.out" 2>&1 &
  haproxy_pid=$!
  pids+=($haproxy_pid)
}

# nginx in front of the upstream: 4 workers, keep-alive connections to the
# upstream, replies relayed as they come. Sets nginx_port and nginx_pid (its
# master; nginx_pids adds the workers once they run).
#   start_nginx UPSTREAM_PORT
start_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$scratch/nginx"
  cat >"$scratch/nginx/nginx.conf" <<CFG
worker_processes 4;
daemon off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  upstream engine { server 127.0.0.1:$1; keepalive 128; }
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CFG
  nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" >"$scratch/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=($nginx_pid)
}

nginx_pids() { echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; }

# The real agent (`tarnwick run`, unsupervised) with its own route to a
# cloud provider played by the stand-in engine on ENGINE_PORT. Its console
# goes to $scratch/NAME.out, agent.log under $scratch/NAME/logs. Sets
# agent_port and agent_pid. The program runs under the command in the
# agent_launcher array when one is set (valgrind, for one).
#   start_chat_agent NAME ENGINE_PORT [VARIABLE=VALUE...]
start_chat_agent() {
  local name=$1 engine=$2
  shift 2
  agent_port=$(free_port)
  mkdir -m 700 -p "$scratch/$name-run" "$scratch/$name/state"
  cat >"$scratch/$name/state/desired.json" <<JSON
{"pipelines":[],"routing":{"kind":"cloud","provider":"mistral","model":"bench"}}
JSON
  env XDG_RUNTIME_DIR="$scratch/$name-run" TARNWICK_SUPERVISED=1 TARNWICK_SERVE_PORT="$agent_port" NO_COLOR=1 \
    TARNWICK_MISTRAL_BASE="http://127.0.0.1:$engine/v1" MISTRAL_API_KEY=bench-key "$@" \
    "${agent_launcher[@]}" "$build/tarnwick" --root "$scratch/$name" run >"$scratch/$name.out" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
}
