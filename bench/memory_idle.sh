#!/usr/bin/env bash
# The daemon's memory at rest: the real daemon with the traffic module on a veth pair whose
# host side holds N stale neighbour entries (its devices), read from /proc/PID/smaps_rollup once
# it lists them all and has run a few cycles. Prints resident, proportional (PSS) and anonymous
# memory for each device count, the anonymous memory per added device, and the ratio of the
# anonymous memory to the 4 MiB goal. The floor, measured in the same run, is a process that
# maps nothing but libc (`sleep`). Needs root (veth pair, network namespace, eBPF).
#   bench/memory_idle.sh [build-dir] [device counts...]    (default: 1 10 100)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 10 100)
daemon="$build/marrowtide-pellmoray"
[ -x "$daemon" ] || { echo "missing $daemon: build the project first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (veth pair, namespace, eBPF)" >&2; exit 1; }
lan_if=mpmem$$
bench_ns=mpmemns$$

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip link del "$lan_if" 2>/dev/null || true
  ip netns del "$bench_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# kB of one smaps_rollup field of a process.
field_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/smaps_rollup"; }

ip netns add "$bench_ns"
ip link add "$lan_if" type veth peer name mpmempeer netns "$bench_ns"
ip addr add 10.215.0.1/16 dev "$lan_if"
ip link set "$lan_if" up

sleep 60 &
floor_pid=$!
pids+=("$floor_pid")
sleep 0.2
floor_anon=$(field_kb "$floor_pid" Anonymous)
floor_pss=$(field_kb "$floor_pid" Pss)
echo "floor (sleep): anonymous ${floor_anon} kB, PSS ${floor_pss} kB"

previous_count=""
previous_anon=""
for count in "${counts[@]}"; do
  ip neigh flush dev "$lan_if" 2>/dev/null || true
  for i in $(seq 1 "$count"); do
    ip neigh replace "10.215.$((i / 250 + 1)).$((i % 250 + 1))" \
      lladdr "$(printf '02:43:00:00:%02x:%02x' $((i / 256)) $((i % 256)))" nud stale dev "$lan_if"
  done
  port=$(free_port)
  url="http://127.0.0.1:$port/api/traffic/devices"
  rm -rf "$work/data"
  "$daemon" --iface "$lan_if" --enable-traffic --port "$port" --data-dir "$work/data" \
    2>"$work/daemon.log" &
  pid=$!
  pids+=("$pid")
  listed=0
  for _ in $(seq 150); do
    listed=$(curl -sf "$url" 2>/dev/null |
      python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["d"]))' 2>/dev/null || echo 0)
    [ "$listed" -ge "$count" ] && break
    sleep 0.2
  done
  [ "$listed" -ge "$count" ] || { echo "the daemon lists $listed devices, not $count" >&2; exit 1; }
  # A few traffic cycles at rest, so the real-time rings and accumulators exist.
  sleep 5
  anon=$(field_kb "$pid" Anonymous)
  pss=$(field_kb "$pid" Pss)
  rss=$(field_kb "$pid" Rss)
  echo "devices $count: RSS ${rss} kB, PSS ${pss} kB, anonymous ${anon} kB" \
    "($(awk -v a="$anon" -v f="$floor_anon" 'BEGIN { printf "%.1f", a / f }')x the floor," \
    "$(awk -v a="$anon" 'BEGIN { printf "%.2f", a / 4096 }')x the 4 MiB goal)"
  if [ -n "$previous_count" ] && [ "$count" -gt "$previous_count" ]; then
    awk -v a="$anon" -v b="$previous_anon" -v n="$((count - previous_count))" \
      'BEGIN { printf "  anonymous per added device: %.1f kB\n", (a - b) / n }'
  fi
  previous_count=$count
  previous_anon=$anon
  kill -INT "$pid"
  wait "$pid" || true
done
