#!/usr/bin/env bash
# GET /api/traffic/devices with N devices loaded (100 unless given): our server against nginx
# serving the same body from a file, both on loopback with keep-alive off, under wrk with 4
# threads and 16 connections (CONNECTIONS=n for another count). Prints requests per second, p99 latency, the ratio, and both servers' CPU time
# per request and our context switches per request.
#   bench/http_devices.sh [build-dir] [seconds] [devices]
# As root the daemon itself serves, on a veth pair whose host side holds N stale neighbour
# entries (its devices); otherwise, or with SERVER=standalone, the daemon's HTTP server and
# handler run over N synthetic devices in bench_http_devices_server.
# SYSCALLS=1 adds a run under perf that counts the server's system calls per request.
# BUSY_PASS_MS=n (standalone mode) makes one of the server's event loops run an n ms pass once a
# second, to see what such a pass costs the latency of the connections that loop serves.
# RUNTIME_THREADS=n (daemon mode) starts the daemon with n runtime threads: its runtime takes
# one thread per CPU it may use, so it starts confined to n CPUs and, once serving, all its
# threads may run on every CPU again.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
devices=${3:-100}
[ "$devices" -ge 1 ] && [ "$devices" -le 60000 ] || { echo "devices: 1 to 60000" >&2; exit 1; }
server="$build/bench/bench_http_devices_server"
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "missing $server: build the project first" >&2; exit 1; }
mode=${SERVER:-$([ "$(id -u)" -eq 0 ] && echo daemon || echo standalone)}
daemon="$build/marrowtide-pellmoray"
lan_if=mpbench0
bench_ns=mpbench$$

work=$(mktemp -d)
# nginx workers drop to an unprivileged user: they must be able to read the body file.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "$mode" = daemon ]; then
    ip link del "$lan_if" 2>/dev/null || true
    ip netns del "$bench_ns" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
# A stop by signal still removes the veth pair and the namespace.
trap "exit 1" INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_for() {
  for _ in $(seq 100); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2
  exit 1
}

ours_port=$(free_port)
ours_url="http://127.0.0.1:$ours_port/api/traffic/devices"
if [ "$mode" = daemon ]; then
  ip link del "$lan_if" 2>/dev/null || true
  ip netns add "$bench_ns"
  ip link add "$lan_if" type veth peer name mpbench1 netns "$bench_ns"
  ip addr add 10.214.0.1/16 dev "$lan_if"
  ip link set "$lan_if" up
  # One batch for all the entries: a thousand separate `ip` runs take seconds.
  for i in $(seq 1 "$devices"); do
    printf 'neigh replace 10.214.%d.%d lladdr 02:42:00:00:%02x:%02x nud stale dev %s\n' \
      $((1 + i / 250)) $((1 + i % 250)) $((i >> 8)) $((i & 255)) "$lan_if"
  done | ip -batch -
  confine=()
  [ -n "${RUNTIME_THREADS:-}" ] && confine=(taskset -c "0-$((RUNTIME_THREADS - 1))")
  "${confine[@]}" "$daemon" --iface "$lan_if" --enable-traffic --port "$ours_port" \
    --data-dir "$work/data" 2>"$work/daemon.log" &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_for "$ours_url"
  if [ -n "${RUNTIME_THREADS:-}" ]; then
    taskset -a -p -c "0-$(($(nproc --all) - 1))" "$ours_pid" >/dev/null
  fi
  count_rows() { curl -sf "$ours_url" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["d"]))'; }
  for _ in $(seq 100); do [ "$(count_rows)" -ge "$devices" ] && break; sleep 0.2; done
  [ "$(count_rows)" -ge "$devices" ] ||
    { echo "the daemon lists $(count_rows) devices, not $devices" >&2; exit 1; }
else
  busy=()
  [ -n "${BUSY_PASS_MS:-}" ] && busy=(--busy-pass-ms "$BUSY_PASS_MS")
  "$server" --port "$ours_port" --devices "$devices" "${busy[@]}" 2>/dev/null &
  ours_pid=$!
  pids+=("$ours_pid")
  wait_for "$ours_url"
fi

mkdir -p "$work/www/api/traffic"
curl -sf "$ours_url" > "$work/www/api/traffic/devices"
nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
pids+=("$nginx_pid")
nginx_url="http://127.0.0.1:$nginx_port/api/traffic/devices"
wait_for "$nginx_url"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Voluntary and involuntary context switches of every thread of a process.
context_switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches:/ {n += $2} END {print n}'; }
# nginx serves from worker processes: count the master and every child.
nginx_ticks() {
  local total=0 pid
  for pid in "$nginx_pid" $(pgrep -P "$nginx_pid"); do total=$((total + $(cpu_ticks "$pid"))); done
  echo "$total"
}
connections=${CONNECTIONS:-16}
run_wrk() { wrk -t4 -c"$connections" -d"${seconds}s" --latency -H "Connection: close" "$1"; }
requests_per_second() { awk '/^Requests\/sec:/ {print $2}'; }
p99() { awk '$1 == "99%" {print $2}'; }

echo "server: $mode${RUNTIME_THREADS:+, $RUNTIME_THREADS runtime threads}${BUSY_PASS_MS:+, a ${BUSY_PASS_MS} ms pass once a second on one loop}; $connections connections; body: $(wc -c < "$work/www/api/traffic/devices") bytes, $(python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["d"]))' < "$work/www/api/traffic/devices") device rows, ${seconds}s per run"
ticks_before=$(cpu_ticks "$ours_pid")
switches_before=$(context_switches "$ours_pid")
ours=$(run_wrk "$ours_url")
ticks_after=$(cpu_ticks "$ours_pid")
switches_after=$(context_switches "$ours_pid")
nginx_before=$(nginx_ticks)
reference=$(run_wrk "$nginx_url")
nginx_after=$(nginx_ticks)

ours_rps=$(requests_per_second <<< "$ours")
reference_rps=$(requests_per_second <<< "$reference")
ours_requests=$(awk '/requests in/ {print $1}' <<< "$ours")
hz=$(getconf CLK_TCK)
echo "ours:  ${ours_rps} req/s, p99 $(p99 <<< "$ours")"
echo "nginx: ${reference_rps} req/s, p99 $(p99 <<< "$reference")"
awk -v a="$ours_rps" -v b="$reference_rps" 'BEGIN { printf "ratio ours/nginx: %.2f\n", a / b }'
awk -v t="$((ticks_after - ticks_before))" -v hz="$hz" -v n="$ours_requests" \
  'BEGIN { printf "our CPU per request: %.1f us (%d requests)\n", t / hz / n * 1e6, n }'
awk -v s="$((switches_after - switches_before))" -v n="$ours_requests" \
  'BEGIN { printf "our context switches per request: %.1f\n", s / n }'
awk -v t="$((nginx_after - nginx_before))" -v hz="$hz" \
  -v n="$(awk '/requests in/ {print $1}' <<< "$reference")" \
  'BEGIN { printf "nginx CPU per request: %.1f us (%d requests)\n", t / hz / n * 1e6, n }'
if [ -n "${SYSCALLS:-}" ]; then
  # A run of its own, since counting slows the server: every system call it makes, by name.
  perf stat -x, -e 'syscalls:sys_enter_*' -p "$ours_pid" -o "$work/syscalls.csv" &
  perf_pid=$!
  sleep 0.5
  counted=$(run_wrk "$ours_url")
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  awk -F, -v n="$(awk '/requests in/ {print $1}' <<< "$counted")" '
    $3 ~ /^syscalls:sys_enter_/ && $1 + 0 > 0 {
      name = $3; sub(/^syscalls:sys_enter_/, "", name); total += $1; per[name] = $1 / n }
    END {
      printf "our system calls per request: %.1f (", total / n
      sep = ""
      for (name in per) if (per[name] >= 0.05) { printf "%s%s %.2f", sep, name, per[name]; sep = ", " }
      print ")" }' "$work/syscalls.csv"
fi
# Our replies carry no Connection header (one request per connection, then close), so wrk
# expects another reply and counts each close as a read error before reconnecting; nginx
# announces "Connection: close" and gets none. Non-2xx lines would be real failures.
echo "ours:  $(grep -E "Socket errors|Non-2xx" <<< "$ours" | tr -s ' ' | tr '\n' ';')"
echo "nginx: $(grep -E "Socket errors|Non-2xx" <<< "$reference" | tr -s ' ' | tr '\n' ';')"
