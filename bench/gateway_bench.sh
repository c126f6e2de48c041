#!/usr/bin/env bash
# Gateway load bench: requests per second and latency of /healthz and
# /v1/models through the running agent's gateway, with 1 and 64 keep-alive
# connections (wrk), beside a minimal static server on the same libraries
# measured in the same run. Reports; never fails on the figures.
#
#   bench/gateway_bench.sh            # builds build/bench (Release) first
#   DURATION=10s bench/gateway_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
duration=${DURATION:-5s}
build=build/bench
if [[ -z "${SKIP_BUILD:-}" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTRELL_TESTS=OFF -DSTRELL_BENCH=ON >/dev/null
  cmake --build "$build" --target tarnwick static_server >/dev/null
fi
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/deps" >&2; exit 1; }

scratch=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gateway_port=$(free_port)
static_port=$(free_port)
mkdir -m 700 -p "$scratch/run"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

XDG_RUNTIME_DIR="$scratch/run" TARNWICK_SUPERVISED=1 TARNWICK_SERVE_PORT=$gateway_port TARNWICK_LOG=warn NO_COLOR=1 \
  "$build/tarnwick" --root "$scratch/root" run >"$scratch/agent.out" 2>&1 &
pids+=($!)
"$build/static_server" "$static_port" &
pids+=($!)
for port in "$gateway_port" "$static_port"; do
  for _ in $(seq 1 200); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then break; fi
    sleep 0.05
  done
done

# wrk's figures: requests/s and the 50th percentile latency in µs.
measure() {  # port path connections
  local out rps p50
  out=$(wrk -t1 -c"$3" -d"$duration" --latency "http://127.0.0.1:$1$2")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); print v} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v*1000} else if (v ~ /s$/) {sub(/s$/,"",v); print v*1000000}}' <<<"$out")
  echo "$rps $p50"
}

for path in /healthz /v1/models; do
  for conns in 1 64; do
    read -r g_rps g_p50 < <(measure "$gateway_port" "$path" "$conns")
    read -r s_rps s_p50 < <(measure "$static_port" "$path" "$conns")
    name="gateway${path//\//_}_c${conns}"
    awk -v n="$name" -v g="$g_rps" -v s="$s_rps" \
      'BEGIN {printf "%s_throughput: %.0f req/s (baseline %.0f req/s, ratio %.2f)\n", n, g, s, (s > 0 ? g / s : 0)}'
    awk -v n="$name" -v g="$g_p50" -v s="$s_p50" \
      'BEGIN {printf "%s_p50: %.1f us (baseline %.1f us, ratio %.2f)\n", n, g, s, (s > 0 ? g / s : 0)}'
    awk -v n="$name" -v g="$g_p50" -v s="$s_p50" \
      'BEGIN {printf "%s_p50_added: %.1f us (baseline 0.0 us, ratio %.2f)\n", n, g - s, (s > 0 ? g / s : 0)}'
  done
done
