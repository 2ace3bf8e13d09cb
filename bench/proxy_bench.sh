#!/usr/bin/env bash
# Throughput of Scopegate against nginx `proxy_pass`, side by side in one run, in front of
# the same upstream: nginx serving a fixed Prometheus-like JSON answer. Scopegate's token
# cache is warm (one credential), so this measures the query path: parse, scope, print,
# forward, relay.   Usage: proxy_bench.sh [BINARY]   (make bench-proxy)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/scopegate}
python=/usr/bin/python3
dir=$(mktemp -d /tmp/scopegate-bench-XXXXXX)
upstream=18081 reference=18082 session=18083 gate=18084
duration=${BENCH_SECONDS:-10}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT

body='{"status":"success","data":{"resultType":"vector","result":[{"metric":{"job":"api","project_id":"p1"},"value":[1700000000,"1"]}]}}'
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  upstream prometheus { server 127.0.0.1:$upstream; keepalive ${NGINX_KEEPALIVE:-32}; }
  server {
    listen 127.0.0.1:$upstream;
    location / { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$reference;
    location / { proxy_pass http://prometheus; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
}
EOF
nginx -c "$dir/nginx.conf"

cat >"$dir/sessions.json" <<'EOF'
{"sessions": [{"token": "bench", "document": {"project_id": "p1"}}]}
EOF
"$python" "$top/tests/e2e/session_backend.py" --config "$dir/sessions.json" --port "$session" >/dev/null 2>&1 &
pids+=($!)
"$bin" --listen-address="127.0.0.1:$gate" --prometheus-address="127.0.0.1:$upstream" \
  --backend-auth-url="http://127.0.0.1:$session/" 2>"$dir/scopegate.log" &
pids+=($!)
for port in $upstream $reference $session $gate; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
done

query='query=sum%20by%20(job)%20(rate(http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D))&time=1700000000'
curl -sf -H "X-Auth-Token: bench" "http://127.0.0.1:$gate/api/v1/query?$query" >/dev/null

rps() {  # connections url [header]
  wrk -t2 -c"$1" -d"${duration}s" ${3:+-H "$3"} "$2" | awk '/Requests\/sec/ {print $2}'
}
printf '%-12s %14s %14s %8s\n' connections "nginx req/s" "scopegate req/s" ratio
for c in 50 1000; do
  n=$(rps "$c" "http://127.0.0.1:$reference/api/v1/query?$query")
  s=$(rps "$c" "http://127.0.0.1:$gate/api/v1/query?$query" "X-Auth-Token: bench")
  awk -v c="$c" -v n="$n" -v s="$s" 'BEGIN {printf "%-12s %14s %14s %8.2f\n", c, n, s, s / n}'
done
