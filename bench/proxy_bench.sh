#!/usr/bin/env bash
# Scopegate against nginx `proxy_pass`, side by side in one run, in front of the same
# upstream: an nginx serving fixed Prometheus-like JSON answers, whose stub_status counts the
# connections it accepts. The reference keeps 32 idle upstream connections; Scopegate's token
# cache is warm (one credential), so this measures the query path: parse, scope, print,
# forward, relay. Each side is driven in turn (A B A B A B) with wrk.
#
# Modes (BENCH_MODE, default all):
#   throughput  50 and 1,000 connections, a 130-byte answer: req/s, p50, p99 per side, and
#               Scopegate's new upstream connections per 1,000 requests after its first run
#               at that concurrency
#   large       50 connections, 100 KB and 1 MB answers
#   memory      RSS per idle keep-alive client with 10,000 clients (each sent one query)
#   features    50 and 1,000 connections, the 130-byte answer: Scopegate without extensions
#               (A) against Scopegate with "compression-passthrough" (B), then against
#               Scopegate with "project-fairness" and limits never reached (B); req/s, p50,
#               p99 per side and B/A
#   latency     one client, one light query at a time, against a real Prometheus: straight,
#               nginx proxy_pass, Scopegate with compression-passthrough off and on; and the
#               bytes a gzip-accepting client receives for a large answer each way
#               (bench/latency_bench.py; not part of all)
#
# A non-2xx answer, a refused connection, a read or write error or a time-out (10 s) in any
# run is reported and fails the benchmark. The figures and the machine's details are
# written to bench/proxy_results.txt (BENCH_RESULTS). Other knobs: BENCH_SECONDS per run
# (10), BENCH_ROUNDS (3).
#
# Usage: proxy_bench.sh [BINARY]   (make bench-proxy)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$top/build/scopegate}")
mode=${BENCH_MODE:-all}
duration=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}
results=${BENCH_RESULTS:-$top/bench/proxy_results.txt}
python=/usr/bin/python3
if [ "$mode" = latency ]; then
  exec "$python" "$top/bench/latency_bench.py" "$bin" "$results"
fi
dir=$(mktemp -d /tmp/scopegate-bench-XXXXXX)
upstream=18081 reference=18082 session=18083 gate=18084 status=18085 featured=18086
idle_clients=10000
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$dir"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"  # 10,000 idle clients need as many descriptors

# ---------------------------------------------------------------------------------------
# Servers

body='{"status":"success","data":{"resultType":"vector","result":[{"metric":{"job":"api","project_id":"p1"},"value":[1700000000,"1"]}]}}'
mkdir -p "$dir/tmp" "$dir/answers"
"$python" - "$dir/answers" <<'EOF'
import json, sys
for name, size in (("100k", 100 * 1024), ("1m", 1024 * 1024)):
    values = []
    while len(json.dumps(values)) < size - 120:
        values += [[1700000000 + 15 * (len(values) + i), str((len(values) + i) % 977)] for i in range(200)]
    answer = {"status": "success", "data": {"resultType": "matrix", "result": [
        {"metric": {"job": "api", "project_id": "p1"}, "values": values}]}}
    open(f"{sys.argv[1]}/{name}.json", "w").write(json.dumps(answer))
EOF
chmod -R a+rX "$dir"  # nginx's workers run as an unprivileged user

nginx_conf() {  # name workers body
  cat >"$dir/$1.conf" <<EOF
worker_processes $2;
pid $dir/$1.pid;
error_log $dir/$1-error.log;
events { worker_connections 16000; }
http {
  access_log off;
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  $3
}
EOF
  nginx -c "$dir/$1.conf"
}

# The upstream answers /api/v1/query with the small answer, or with answers/<size>.json when
# the query string has size=<size>; it is Prometheus-like in that it never closes an idle
# connection on its own.
nginx_conf upstream 2 "
  server {
    listen 127.0.0.1:$upstream;
    location = /api/v1/query {
      default_type application/json;
      if (\$arg_size) { rewrite ^ /answers/\$arg_size.json last; }
      return 200 '$body';
    }
    location /answers/ { internal; root $dir; default_type application/json; }
  }
  server { listen 127.0.0.1:$status; location / { stub_status; } }"
nginx_conf reference 2 "
  upstream prometheus {
    server 127.0.0.1:$upstream;
    keepalive ${NGINX_KEEPALIVE:-32};
    keepalive_requests 1000000000;
  }
  server {
    listen 127.0.0.1:$reference;
    location / { proxy_pass http://prometheus; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"

cat >"$dir/sessions.json" <<'EOF'
{"sessions": [{"token": "bench", "document": {"project_id": "p1"}}]}
EOF
"$python" "$top/tests/e2e/session_backend.py" --config "$dir/sessions.json" --port "$session" >/dev/null 2>&1 &
pids+=($!)
start_scopegate() {  # [port [flags...]]
  local port=${1:-$gate}
  shift || true
  "$bin" --listen-address="127.0.0.1:$port" --prometheus-address="127.0.0.1:$upstream" \
    --backend-auth-url="http://127.0.0.1:$session/" --cache-item-ttl=86400 "$@" \
    2>>"$dir/scopegate.log" &
  gate_pid=$!
  pids+=($gate_pid)
}
start_scopegate
for port in $upstream $reference $session $gate $status; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
done

query='query=sum%20by%20(job)%20(rate(http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D))&time=1700000000'
gate_url="http://127.0.0.1:$gate/api/v1/query?$query"
reference_url="http://127.0.0.1:$reference/api/v1/query?$query"
for url in "$gate_url" "$reference_url" "$gate_url&size=100k" "$reference_url&size=1m"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Auth-Token: bench" "$url")
  [ "$code" = 200 ] || { echo "proxy_bench: $url answered $code" >&2; exit 1; }
done

# ---------------------------------------------------------------------------------------
# Measuring

upstream_accepts() {
  curl -s "http://127.0.0.1:$status/" | awk 'NR == 3 {print $1}'
}

# Runs wrk and prints "req/s p50_ms p99_ms requests"; reports errors and fails on any.
drive() {  # connections url [header]
  local out
  out=$(wrk -t2 -c"$1" -d"${duration}s" --timeout 10s --latency ${3:+-H "$3"} "$2")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then
    echo "proxy_bench: errors at $1 connections against $2:" >&2
    grep -E 'Socket errors|Non-2xx|requests in' <<<"$out" >&2
    exit 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000
      return v
    }
    /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)}
    /requests in/ {n = $1} /Requests\/sec/ {rps = $2}
    END {printf "%.0f %.2f %.2f %d\n", rps, p50, p99, n}' <<<"$out"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

report=()
say() { printf '%s\n' "$*"; report+=("$*"); }

# A B A B ... at `connections`; prints one line per run and the medians. A is nginx at
# reference_url, B Scopegate at gate_url, unless a_name and b_name say otherwise.
a_name=nginx b_name=scopegate
compare() {  # label connections suffix
  local label=$1 c=$2 suffix=$3 new=0 scopegate_requests=0 before n s
  : >"$dir/n" && : >"$dir/s"
  for r in $(seq "$rounds"); do
    n=$(drive "$c" "$reference_url$suffix" "X-Auth-Token: bench")
    before=$(upstream_accepts)
    s=$(drive "$c" "$gate_url$suffix" "X-Auth-Token: bench")
    opened=$(( $(upstream_accepts) - before - 1 ))  # the status request is an accept too
    if [ "$r" -gt 1 ]; then
      new=$((new + opened))
      scopegate_requests=$((scopegate_requests + $(awk '{print $4}' <<<"$s")))
    fi
    echo "$n" >>"$dir/n"
    echo "$s" >>"$dir/s"
    say "$(printf '  run %d  %s %7s req/s p50 %6s p99 %7s ms | %s %7s req/s p50 %6s p99 %7s ms, %d new upstream connections' \
      "$r" "$a_name" $(cut -d' ' -f1-3 <<<"$n") "$b_name" $(cut -d' ' -f1-3 <<<"$s") "$opened")"
  done
  local nr np50 np99 sr sp50 sp99
  nr=$(cut -d' ' -f1 "$dir/n" | median) np50=$(cut -d' ' -f2 "$dir/n" | median)
  np99=$(cut -d' ' -f3 "$dir/n" | median) sr=$(cut -d' ' -f1 "$dir/s" | median)
  sp50=$(cut -d' ' -f2 "$dir/s" | median) sp99=$(cut -d' ' -f3 "$dir/s" | median)
  say "$(awk -v l="$label" -v nr="$nr" -v np50="$np50" -v np99="$np99" -v sr="$sr" \
      -v sp50="$sp50" -v sp99="$sp99" -v new="$new" -v req="$scopegate_requests" \
      -v a="$a_name" -v b="$b_name" 'BEGIN {
    printf "%-22s %s %7d req/s p50 %6.2f p99 %7.2f ms | %s %7d req/s p50 %6.2f p99 %7.2f ms | %.2fx",
      l, a, nr, np50, np99, b, sr, sp50, sp99, sr / nr
    if (req > 0) printf " | %.2f new upstream connections per 1,000 requests after run 1", new * 1000 / req
    printf "\n"}')"
}

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
nginx_rss_kb() {  # the reference's worker processes
  local sum=0 master
  master=$(cat "$dir/reference.pid")
  for p in $(pgrep -P "$master"); do sum=$((sum + $(rss_kb "$p"))); done
  echo "$sum"
}

# Opens `idle_clients` keep-alive connections, sends one query on each and reads its answer,
# then holds them until it is killed.
cat >"$dir/idle_clients.py" <<'EOF'
import socket, sys, time
port, n, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {target} HTTP/1.1\r\nHost: bench\r\nX-Auth-Token: bench\r\n\r\n".encode()
held = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"connection {i} closed before an answer")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit(f"connection {i}: {head.splitlines()[0].decode()}")
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length"))
    while len(rest) < length:
        rest += s.recv(65536)
    held.append(s)
print("ready", flush=True)
while True:
    time.sleep(3600)
EOF

idle_memory() {  # label port pid-reader
  local label=$1 port=$2 reader=$3 before after holder
  before=$($reader)
  "$python" "$dir/idle_clients.py" "$port" "$idle_clients" "/api/v1/query?$query" >"$dir/idle.out" &
  holder=$!
  while [ ! -s "$dir/idle.out" ] && kill -0 "$holder" 2>/dev/null; do sleep 0.2; done
  if [ "$(cat "$dir/idle.out")" != ready ]; then
    echo "proxy_bench: idle clients against $label failed" >&2
    exit 1
  fi
  sleep 1
  after=$($reader)
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  rm -f "$dir/idle.out"
  say "$(awk -v l="$label" -v b="$before" -v a="$after" -v n="$idle_clients" 'BEGIN {
    printf "%-10s RSS %d KiB -> %d KiB with %d idle keep-alive clients: %.2f KB per client\n",
      l, b, a, n, (a - b) * 1024 / n / 1000}')"
}

# ---------------------------------------------------------------------------------------
# Runs

start_load=$(cut -d' ' -f1-3 /proc/loadavg)
# Read before the results file is written, which would make the checkout look changed.
version=$(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown)
if [ "$mode" = all ] || [ "$mode" = throughput ]; then
  say "throughput (${duration} s runs, A = nginx, B = scopegate)"
  compare "50 connections" 50 ""
  compare "1,000 connections" 1000 ""
fi
if [ "$mode" = features ]; then
  plain_url=$gate_url
  featured_url="http://127.0.0.1:$featured/api/v1/query?$query"
  a_name="off"
  for flags in "--enable-feature=compression-passthrough" \
      "--enable-feature=project-fairness --max-concurrent-queries=1000000 --project-max-concurrent-queries=1000000"; do
    start_scopegate "$featured" $flags
    featured_pid=$gate_pid
    for _ in $(seq 100); do curl -sf -o /dev/null -H "X-Auth-Token: bench" "$featured_url" && break; sleep 0.05; done
    say "throughput (${duration} s runs, A = scopegate without extensions, B = $flags)"
    reference_url=$plain_url gate_url=$featured_url b_name="on"
    compare "50 connections" 50 ""
    compare "1,000 connections" 1000 ""
    kill "$featured_pid" && wait "$featured_pid" 2>/dev/null || true
  done
fi
if [ "$mode" = all ] || [ "$mode" = large ]; then
  say "large answers, 50 connections"
  compare "100 KB answers" 50 "&size=100k"
  compare "1 MB answers" 50 "&size=1m"
fi
if [ "$mode" = all ] || [ "$mode" = memory ]; then
  say "memory"
  # Fresh processes, warmed by one query, so that memory freed by earlier runs hides nothing.
  kill "$gate_pid" && wait "$gate_pid" 2>/dev/null || true
  start_scopegate
  kill "$(cat "$dir/reference.pid")"
  while [ -f "$dir/reference.pid" ]; do sleep 0.1; done
  nginx -c "$dir/reference.conf"
  for _ in $(seq 100); do curl -sf -o /dev/null "$reference_url" && break; sleep 0.05; done
  for _ in $(seq 100); do curl -sf -o /dev/null -H "X-Auth-Token: bench" "$gate_url" && break; sleep 0.05; done
  idle_memory scopegate "$gate" "rss_kb $gate_pid"
  idle_memory nginx "$reference" nginx_rss_kb
fi

{
  echo "# make bench-proxy, $(date -u '+%Y-%m-%d %H:%M UTC'), mode $mode"
  echo "# $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')),"\
    "$(free -g | awk '/Mem:/ {print $2}') GiB, Linux $(uname -r)"
  echo "# $(nginx -v 2>&1 | sed 's/.*: //'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)," \
    "scopegate $version"
  echo "# load average at start $start_load, at end $(cut -d' ' -f1-3 /proc/loadavg);" \
    "other processes shared the cores: compare the sides within this run"
  printf '%s\n' "${report[@]}"
} >"$results"
echo "results written to $results"
