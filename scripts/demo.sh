#!/usr/bin/env bash
# The demo: a real Prometheus with three projects' sample data, rules and a scrape target of
# several projects' metrics, a stand-in session backend that knows a few demo credentials, and
# Scopegate in front of them, all on loopback. Prints a tour of queries with what each
# returned, then serves until Ctrl-C.
#
#   demo.sh run [BINARY]   start everything, print the tour, wait for Ctrl-C, stop everything
#   demo.sh stop           stop a waiting run (it prints its stop line and returns 0) and
#                          whatever a previous run left running
#   demo.sh wait           the end of run alone: wait while the Scopegate of DEMO_DIR's PID
#                          file runs, stopping on Ctrl-C or demo.sh stop (for the tests)
#
# With KEYSTONE=1, a real Keystone (scripts/keystone.sh) validates long tokens as well.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
dir=${DEMO_DIR:-$top/.demo}
python=/usr/bin/python3
prom_port=19090
tenants_port=19091
replica_port=19092
session_port=18888
keystone_port=15000
gate_port=13101
internal_port=13102
gate="http://127.0.0.1:$gate_port"
internal="http://127.0.0.1:$internal_port"
when=1700000000

# shellcheck source=processes.sh
. "$top/scripts/processes.sh"

stop_all() {
  stop_pid_file "$dir/scopegate.pid"
  stop_pid_file "$dir/session.pid"
  "$top/scripts/prometheus.sh" stop "$dir/prometheus" || true
  "$top/scripts/prometheus.sh" stop "$dir/replica" || true
  if [ -d "$dir/keystone" ]; then "$top/scripts/keystone.sh" stop "$dir/keystone" || true; fi
  if [ "$(cat "$dir/demo.pid" 2>/dev/null)" = $$ ]; then rm -f "$dir/demo.pid"; fi
}

# The PID of a run still under way, from demo.pid, if that process is still this script.
runner() {
  local pid
  pid=$(cat "$dir/demo.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && [ "$pid" != $$ ] && running "$pid" &&
    [[ $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) == *demo.sh* ]] && echo "$pid"
}

# Asks a run under way to stop (SIGTERM: it prints its stop line, stops what it started and
# exits 0) and waits up to 30 s for it; whatever is left is stopped here all the same.
stop_run() {
  local pid
  if pid=$(runner); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 300); do
      running "$pid" || break
      sleep 0.1
    done
  fi
  stop_all
  rm -f "$dir/demo.pid"
}

# From here on, this process is the run that `demo.sh stop` signals, and Ctrl-C, SIGTERM or
# exit stop everything it started.
own_run() {
  mkdir -p "$dir"
  echo $$ >"$dir/demo.pid"
  trap 'echo; echo "demo: stopping"; stop_all; exit 0' INT TERM
  trap 'stop_all' EXIT
}

# Waits while Scopegate runs. Scopegate exiting shows its log's tail; its PID file gone (stopped
# by another hand) ends the wait as a stop does.
wait_gate() {
  local pid
  pid=$(cat "$dir/scopegate.pid" 2>/dev/null) || pid=
  while [ -f "$dir/scopegate.pid" ] && [[ $pid =~ ^[0-9]+$ ]] && running "$pid"; do sleep 1; done
  if [ ! -f "$dir/scopegate.pid" ]; then
    echo
    echo "demo: stopping"
    return 0
  fi
  echo "demo: Scopegate exited; its log:" >&2
  tail -n 20 "$dir/scopegate.log" >&2
}

wait_http() {
  for _ in $(seq 200); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.05
  done
  echo "demo: $1 did not answer" >&2
  return 1
}

write_sessions() {
  cat >"$dir/sessions.json" <<'EOF'
{
  "path": "/whoami",
  "sessions": [
    {"token": "alice-p1", "document": {"project_id": "p1", "roles": [{"id": "member"}]}},
    {"token": "bob-p2", "document": {"project_id": "p2", "roles": [{"id": "member"}]}},
    {"token": "root-admin", "document": {"project_id": "p3", "domain_id": "default",
                                         "roles": [{"id": "admin"}]}}
  ]
}
EOF
}

# One step of the tour: a title, the curl command (copy-pasteable) and what came back.
show() {
  local title=$1
  shift
  local out status body
  printf '\n\033[1m%s\033[0m\n  $ curl' "$title"
  printf " %q" "$@"
  printf '\n'
  out=$(curl -s -w '\n%{http_code}' "$@")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
  printf '  -> HTTP %s %s\n' "$status" "$(printf '%s' "$body" | cut -c1-300)"
}

tour() {
  local q="sum by (project_id) (up)"
  echo
  echo "Scopegate listens on $gate, its metrics on $internal/metrics (Prometheus: http://127.0.0.1:$prom_port, its replica: http://127.0.0.1:$replica_port, session backend: http://127.0.0.1:$session_port/whoami)."
  echo "Demo credentials: alice-p1 (project p1), bob-p2 (project p2), root-admin (administrator, project p3)."
  show "p1 sees only p1's series" "$gate/api/v1/query" -G -H "X-Auth-Token: alice-p1" \
    --data-urlencode "query=$q" --data-urlencode "time=$when"
  show "p2 sees only p2's series" "$gate/api/v1/query" -G -H "X-Auth-Token: bob-p2" \
    --data-urlencode "query=$q" --data-urlencode "time=$when"
  show "the administrator, without all_projects, is confined to its own project" \
    "$gate/api/v1/query" -G -H "X-Auth-Token: root-admin" \
    --data-urlencode "query=$q" --data-urlencode "time=$when"
  # The cache remembers the decision per credential, so ask for all projects with a new session cookie.
  show "the administrator with all_projects=true sees every project" \
    "$gate/api/v1/query" -G -H "X-Auth-Token: root-admin" -H "Cookie: session=tour" \
    --data-urlencode "query=$q" --data-urlencode "time=$when" --data-urlencode "all_projects=true"
  show "p1 naming another project gets nothing" "$gate/api/v1/query" -G -H "X-Auth-Token: alice-p1" \
    --data-urlencode 'query=up{project_id="p2"}' --data-urlencode "time=$when"
  show "a range query, POSTed as a form" "$gate/api/v1/query_range" -H "X-Auth-Token: alice-p1" \
    --data-urlencode 'query=sum(rate(http_requests_total[5m]))' \
    --data-urlencode "start=$((when - 600))" --data-urlencode "end=$when" --data-urlencode "step=300"
  show "a production rule that needs extended-promql (group by)" "$gate/api/v1/query" -G -H "X-Auth-Token: alice-p1" \
    --data-urlencode 'query=count by (job) (group by (job, instance) (up))' --data-urlencode "time=$when"
  show "p1's metric names, as Grafana lists them (label values of __name__, metadata-api)" \
    "$gate/api/v1/label/__name__/values" -G -H "X-Auth-Token: alice-p1" \
    --data-urlencode "start=$((when - 600))" --data-urlencode "end=$when"
  for _ in $(seq 100); do  # the rules run and the tenants' metrics are scraped every second
    curl -s "http://127.0.0.1:$prom_port/api/v1/alerts" | grep -q P1AlwaysFiring &&
      curl -s "http://127.0.0.1:$prom_port/api/v1/metadata?metric=tenant_jobs" | grep -q help &&
      break
    sleep 0.1
  done
  show "p1's firing alerts, and no other project's (rules-api)" "$gate/api/v1/alerts" \
    -H "X-Auth-Token: alice-p1"
  show "the help text of one of p1's metrics (metadata-api)" "$gate/api/v1/metadata" -G \
    -H "X-Auth-Token: alice-p1" --data-urlencode "metric=tenant_jobs"
  show "a query that does not parse: 500, Prometheus is never asked" "$gate/api/v1/query" -G \
    -H "X-Auth-Token: alice-p1" --data-urlencode "query=sum(up" --data-urlencode "time=$when"
  show "no credential: 401" "$gate/api/v1/query" -G --data-urlencode "query=up" --data-urlencode "time=$when"
  show "an unknown credential: 401" "$gate/api/v1/query" -G -H "X-Auth-Token: mallory" \
    --data-urlencode "query=up" --data-urlencode "time=$when"
  printf '\n\033[1m%s\033[0m\n  $ curl -s %s | grep %s\n' "Scopegate's own metrics, on its internal listener" \
    "$internal/metrics" '^scopegate_http_requests_total'
  curl -s "$internal/metrics" | grep '^scopegate_http_requests_total' | sed 's/^/  -> /'
  for _ in $(seq 150); do  # Prometheus scrapes Scopegate every 5 s: wait for one after the 401s
    curl -s "http://127.0.0.1:$prom_port/api/v1/query" -G \
      --data-urlencode 'query=scopegate_http_requests_total{job="scopegate",code="401"}' |
      grep -q '"value":' && break
    sleep 0.1
  done
  show "Prometheus scrapes them: Scopegate's answers by status code" \
    "http://127.0.0.1:$prom_port/api/v1/query" -G \
    --data-urlencode 'query=sum by (code) (scopegate_http_requests_total{job="scopegate"})'
  # Last, as the frozen Prometheus then backs off for 10 s and the replica (which evaluates
  # no tenant rules) answers meanwhile.
  kill -STOP "$(cat "$dir/prometheus/prometheus.pid")"
  show "Prometheus frozen (SIGSTOP): after the 3 s answer timeout its replica answers" \
    "$gate/api/v1/query" -G -H "X-Auth-Token: alice-p1" --data-urlencode "query=$q" \
    --data-urlencode "time=$when"
  kill -CONT "$(cat "$dir/prometheus/prometheus.pid")"
  if [ -n "${keystone_token:-}" ]; then
    show "a real Keystone token of p1user (validated by Keystone over TLS)" "$gate/api/v1/query" -G \
      -H "X-Auth-Token: $keystone_token" --data-urlencode "query=$q" --data-urlencode "time=$when"
  fi
  echo
  echo "Scopegate's log (debug level): $dir/scopegate.log"
}

run() {
  local bin=${1:-$top/build/scopegate}
  stop_run
  own_run

  "$top/scripts/prometheus.sh" start "$dir/prometheus" "$prom_port" full "127.0.0.1:$internal_port" \
    --tenants="$tenants_port"
  "$top/scripts/prometheus.sh" start "$dir/replica" "$replica_port" full
  write_sessions
  "$python" "$top/tests/e2e/session_backend.py" --config "$dir/sessions.json" \
    --port "$session_port" --log "$dir/session-requests.log" >"$dir/session.out" 2>&1 &
  echo $! >"$dir/session.pid"

  local extra=() keystone_token=""
  if [ "${KEYSTONE:-}" = 1 ]; then
    local ca
    ca=$("$top/scripts/keystone.sh" start "$dir/keystone" "$keystone_port" | tail -n 1)
    export SSL_CERT_FILE=$ca
    extra+=("--keystone-address=127.0.0.1:$keystone_port")
    local pw
    pw=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["passwords"]["p1user"])' \
      "$dir/keystone/users.json")
    keystone_token=$("$top/scripts/keystone.sh" token "$dir/keystone" p1user "$pw" p1)
  fi

  # The answer timeout is short for the tour; in production it would be Prometheus's own
  # --query.timeout (2 minutes by default).
  "$bin" --listen-address="127.0.0.1:$gate_port" --prometheus-url="http://127.0.0.1:$prom_port" \
    --prometheus-fallback-url="http://127.0.0.1:$replica_port" --prometheus-answer-timeout=3 \
    --prometheus-header="X-Scope-OrgID: demo" \
    --backend-auth-url="http://127.0.0.1:$session_port/whoami" --log-level=debug \
    --enable-feature=extended-promql,metadata-api,rules-api,federate,graceful-shutdown,project-fairness,compression-passthrough \
    --internal-listen-address="127.0.0.1:$internal_port" "${extra[@]}" \
    2>"$dir/scopegate.log" &
  echo $! >"$dir/scopegate.pid"
  wait_http "http://127.0.0.1:$session_port/"
  wait_http "$gate/"

  tour
  if [ "${DEMO_NO_WAIT:-}" = 1 ]; then return 0; fi
  echo "Everything keeps running; press Ctrl-C to stop it all."
  wait_gate
}

case "${1:-}" in
  run) shift; run "$@" ;;
  stop) stop_run ;;
  wait) own_run; wait_gate ;;
  *) echo "usage: $0 run [BINARY] | stop | wait" >&2; exit 2 ;;
esac
