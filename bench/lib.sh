# Shared by the load benches: the Release build of their programs, ports,
# clean-up of the started programs, and wrk's figures. Sourced, never run.

duration=${DURATION:-5s}
build=build/bench
# The agents the benches start run without the desktop, whatever display the
# shell has.
unset DISPLAY WAYLAND_DISPLAY

# Builds the given targets in build/bench (Release) unless SKIP_BUILD is set.
build_bench_targets() {
  if [[ -z "${SKIP_BUILD:-}" ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRELL_TESTS=OFF -DSTRELL_BENCH=ON >/dev/null
    cmake --build "$build" --target "$@" >/dev/null
  fi
  command -v wrk >/dev/null || { echo "wrk is missing: run scripts/deps" >&2; exit 1; }
}

scratch=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until each port takes connections (10 s at most each).
wait_for_ports() {
  for port in "$@"; do
    for _ in $(seq 1 200); do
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
