#!/usr/bin/env bash
# Latency of a normal client while others send very large queries, side by side in one run:
# one client sends a dashboard query after another over a few keep-alive connections, first
# alone, then while two clients send 8 MiB queries (700,000 matchers, about 1 s of parsing
# each) in a loop, three rounds of each (BENCH_ROUNDS, of BENCH_SECONDS each). Prints the
# normal client's p50 and p99 for every phase and the median of the rounds' p99 ratios.
# The same is then measured through nginx `proxy_pass` in front of the same upstream, its two
# heavy clients sending the request that Scopegate forwards for the large query (a 12 MiB
# request line) at the rate Scopegate answered them: a proxy that does no work of its own
# shows what the shared cores, the load generators and the upstream alone cost the normal
# client on this machine.
#   Usage: large_query_bench.sh [BINARY]   (make bench-large-query)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$top/build/scopegate}
python=/usr/bin/python3
dir=$(mktemp -d /tmp/scopegate-bench-XXXXXX)
upstream=18091 reference=18092 session=18093 gate=18094
duration=${BENCH_SECONDS:-10} rounds=${BENCH_ROUNDS:-3}
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$dir"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT

body='{"status":"success","data":{"resultType":"vector","result":[]}}'
mkdir -p "$dir/tmp"
nginx_conf() {  # name workers server-block
  cat >"$dir/$1.conf" <<EOF
worker_processes $2;
pid $dir/$1.pid;
error_log $dir/$1-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/tmp; proxy_temp_path $dir/tmp; fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp; scgi_temp_path $dir/tmp;
  large_client_header_buffers 4 16m;
  $3
}
EOF
  nginx -c "$dir/$1.conf"
}
nginx_conf upstream 1 "server {
    listen 127.0.0.1:$upstream;
    location / { default_type application/json; return 200 '$body'; }
  }"
nginx_conf reference 2 "upstream prometheus { server 127.0.0.1:$upstream; keepalive 32; }
  server {
    listen 127.0.0.1:$reference;
    location / { proxy_pass http://prometheus; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"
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

# The large query, form-encoded: {__name__="up",l0="v",l1="v",...} up to 8 MiB; and for the
# reference, the request target that Scopegate forwards for it.
"$python" - "$dir/large.form" "$dir/large.target" <<'EOF'
import sys, urllib.parse
parts, size, i = ['{__name__="up"'], 14, 0
while size < 8 << 20:
    p = ',l%d="v"' % i
    parts.append(p); size += len(p); i += 1
# Under the 10 MiB a form body may hold: only what a form value must escape is escaped.
query = ''.join(parts) + '}'
open(sys.argv[1], 'w').write('query=' + urllib.parse.quote(query, safe='{}=",'))
confined = query[:-1] + ',project_id="p1"}'
open(sys.argv[2], 'w').write('/api/v1/query?query=' + urllib.parse.quote(confined, safe=''))
EOF

# The normal client keeps 8 connections open from the start (so that some share a worker
# thread with a large-query client) and sends one query after another over them in turn, for
# the given seconds alone, then as long again while two large-query clients run, each on one
# keep-alive connection; first through Scopegate, then through the reference.
"$python" - "$gate" "$reference" "$duration" "$dir/large.form" "$dir/large.target" "$rounds" <<'EOF'
import http.client, subprocess, sys, time
gate, reference, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
form, target, rounds = sys.argv[4], sys.argv[5], int(sys.argv[6])
q = '/api/v1/query?query=sum%20by%20(job)%20(rate(http_requests_total%7Bjob%3D%22api%22%7D%5B5m%5D))'

def ask(conn):
    conn.request('GET', q, headers={'X-Auth-Token': 'bench'})
    r = conn.getresponse(); r.read()
    if r.status != 200: sys.exit('unexpected status %d' % r.status)

def probe(conns, seconds):
    lat, end, i = [], time.monotonic() + seconds, 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        ask(conns[i % len(conns)])
        lat.append((time.monotonic() - t0) * 1000)
        i += 1
        time.sleep(0.005)
    lat.sort()
    return lat[len(lat) // 2], lat[int(len(lat) * 0.99)], len(lat)

# A heavy client: Scopegate gets the large query as a form; the reference gets what
# Scopegate forwards for it.
heavy = '''
import http.client, sys
import time
port, kind, payload = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], 'rb').read()
interval = float(sys.argv[4])
conn = http.client.HTTPConnection('127.0.0.1', port)
while True:
    start = time.monotonic()
    if kind == 'form':
        conn.request('POST', '/api/v1/query', payload, {
            'X-Auth-Token': 'bench', 'Content-Type': 'application/x-www-form-urlencoded'})
    else:
        conn.request('GET', payload.decode(), headers={'X-Auth-Token': 'bench'})
    r = conn.getresponse(); r.read()
    print(r.status, flush=True)
    time.sleep(max(0.0, start + interval - time.monotonic()))
'''

# Each heavy client sends its next large query as soon as it has the answer, or no sooner
# than `interval` seconds after the last one. A round measures the normal client alone, then
# under the load; each side runs `rounds` rounds, as the quiet phase on a shared machine is
# the noisier one.
def measure(port, kind, payload, interval):
    conns = [http.client.HTTPConnection('127.0.0.1', port) for _ in range(8)]
    for c in conns: ask(c)
    phases, statuses = [], {}
    for _ in range(rounds):
        alone = probe(conns, seconds)
        clients = [subprocess.Popen([sys.executable, '-c', heavy, str(port), kind, payload, str(interval)],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                   for _ in range(2)]
        time.sleep(2)
        loaded = probe(conns, seconds)
        for c in clients: c.kill()
        for c in clients:
            for line in c.stdout.read().split():
                statuses[line] = statuses.get(line, 0) + 1
        phases.append((alone, loaded))
    for c in conns: c.close()
    return phases, statuses

# Scopegate's heavy clients go as fast as it answers them; the reference's, which would
# otherwise send about three times as many, at the rate that Scopegate answered.
print('%-54s %10s %10s %8s' % ('normal client', 'p50 ms', 'p99 ms', 'requests'))
interval = 0.0
for name, port, kind, payload in (('Scopegate', gate, 'form', form),
                                  ('nginx proxy_pass', reference, 'target', target)):
    phases, statuses = measure(port, kind, payload, interval)
    answered = sum(statuses.values())
    if answered == 0 or set(statuses) != {'200'}:
        sys.exit('%s: the large queries were answered %s' % (name, statuses or 'never'))
    interval = 2 * rounds * (seconds + 2) / max(1, answered)
    for n, (alone, loaded) in enumerate(phases, 1):
        print('%-54s %10.2f %10.2f %8d' % (('%s, round %d, alone' % (name, n),) + alone))
        print('%-54s %10.2f %10.2f %8d' % (('%s, round %d, with two 8 MiB query loops' % (name, n),) + loaded))
    ratios = sorted(loaded[1] / alone[1] for alone, loaded in phases)
    print('%s: p99 ratio %.2f (median of %s); large queries answered per round: %.1f (%s)' % (
        name, ratios[len(ratios) // 2], ', '.join('%.2f' % r for r in ratios), answered / rounds,
        ', '.join('%d x %s' % (n, s) for s, n in sorted(statuses.items()))))
EOF
