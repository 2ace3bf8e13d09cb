#!/usr/bin/env bash
# Smoke test of `make demo`: the demo starts, a tenant's query returns that tenant's series
# only, and stopping leaves nothing running.
set -euo pipefail
bin=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
export DEMO_DIR
DEMO_DIR=$(mktemp -d /tmp/scopegate-demo-XXXXXX)
trap 'bash "$top/scripts/demo.sh" stop >/dev/null 2>&1 || true; rm -rf "$DEMO_DIR"' EXIT

out=$(DEMO_NO_WAIT=1 bash "$top/scripts/demo.sh" run "$bin" 2>&1)
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }

# The first step of the tour is p1's query: one series, of project p1.
p1=$(printf '%s\n' "$out" | grep -A2 "p1 sees only p1's series" | grep -- '->' || true)
[[ "$p1" == *'HTTP 200'* ]] || fail "p1's query did not succeed"
[[ "$p1" == *'"project_id":"p1"'* ]] || fail "p1's answer lacks p1"
[[ "$p1" != *'"project_id":"p2"'* && "$p1" != *'"project_id":"p10"'* ]] || fail "p1 saw another project"
admin=$(printf '%s\n' "$out" | grep -A2 "all_projects=true sees every project" | grep -- '->' || true)
[[ "$admin" == *'"project_id":"p2"'* ]] || fail "the administrator did not see all projects"
[[ "$out" == *'no credential: 401'*'HTTP 401'* ]] || fail "a missing credential was not refused"
group=$(printf '%s\n' "$out" | grep -A2 "needs extended-promql" | grep -- '->' || true)
[[ "$group" == *'HTTP 200'*'"job":"api"'* ]] || fail "the group by query did not succeed"
names=$(printf '%s\n' "$out" | grep -A2 "p1's metric names" | grep -- '->' || true)
[[ "$names" == *'HTTP 200'*'"http_requests_total"'* ]] || fail "p1's metric names were not listed"
[[ "$names" != *'other_only_metric'* ]] || fail "p1 saw another project's metric name"
alerts=$(printf '%s\n' "$out" | grep -A2 "p1's firing alerts" | grep -- '->' || true)
[[ "$alerts" == *'HTTP 200'*'"alertname":"P1AlwaysFiring","project_id":"p1"'*'"state":"firing"'* ]] ||
  fail "p1's firing alert was not shown"
[[ "$alerts" != *'"project_id":"p2"'* && "$alerts" != *'"project_id":"p10"'* ]] ||
  fail "p1 saw another project's alert"
help=$(printf '%s\n' "$out" | grep -A2 "the help text of one of p1's metrics" | grep -- '->' || true)
[[ "$help" == *'HTTP 200'*'"tenant_jobs":[{"type":"counter","help":"Jobs done, by project."'* ]] ||
  fail "the help text of p1's metric was not shown"
# The tour reads Scopegate's own metrics on the internal listener and from Prometheus's scrape.
[[ "$out" == *'-> scopegate_http_requests_total{code="200",handler="/api/v1/query"} '* ]] ||
  fail "the internal listener's metrics are missing"
scraped=$(printf '%s\n' "$out" | grep -A2 "Prometheus scrapes them" | grep -- '->' || true)
[[ "$scraped" == *'"code":"401"'* ]] || fail "Prometheus did not scrape Scopegate"

failover=$(printf '%s\n' "$out" | grep -A2 "its replica answers" | grep -- '->' || true)
[[ "$failover" == *'HTTP 200'*'"project_id":"p1"'* ]] || fail "the replica did not answer for a frozen Prometheus"
[[ "$failover" != *'"project_id":"p2"'* ]] || fail "p1 saw another project through the replica"

# run returned (DEMO_NO_WAIT) and its exit trap stopped everything it started.
for f in scopegate.pid session.pid prometheus/prometheus.pid prometheus/exporter.pid replica/prometheus.pid; do
  [ ! -f "$DEMO_DIR/$f" ] || fail "$f left behind"
done
if pgrep -f -- "--storage.tsdb.path=$DEMO_DIR" >/dev/null || pgrep -f -- "--config $DEMO_DIR/sessions.json" >/dev/null ||
  pgrep -f -- "tenant_exporter.py --port 19091" >/dev/null ||
  pgrep -f -- "$bin --listen-address=127.0.0.1:13101" >/dev/null; then
  fail "processes left running"
fi
echo "demo smoke test passed"
