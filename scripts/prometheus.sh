#!/usr/bin/env bash
# Runs a real Prometheus on loopback over backfilled, deterministic test data.
#
#   prometheus.sh start DIR PORT DATASET [TARGET] [--tenants=EXPORTER_PORT]
#                         DATASET is "full" or "p1-only" (see gen_metrics.py); TARGET, a
#                         host:port, is scraped every 5 s as job "scopegate"; with --tenants,
#                         tenant_exporter.py runs on EXPORTER_PORT and is scraped every second
#                         (jobs "tenants-text" and "tenants-openmetrics"), and the rules of
#                         tenant_rules.yml are evaluated every second
#   prometheus.sh stop DIR
#
# DIR holds everything: prometheus.yml, the TSDB, the log and the PID file. The backfilled TSDB
# is reused while the generator and the data set are unchanged, so a restart takes well under a
# second. Answers are stable only for queries that name their evaluation time (time=, or
# start/end/step) near the data's end, 1700000000.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

usage() {
  echo "usage: $0 start DIR PORT DATASET [TARGET] [--tenants=EXPORTER_PORT] | stop DIR" >&2
  exit 2
}

# shellcheck source=processes.sh
. "$here/processes.sh"

alive() { [ -f "$1/prometheus.pid" ] && running "$(cat "$1/prometheus.pid")"; }

ready() { curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$1/-/ready"; }

exporter_ready() { curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$1/metrics"; }

stop() {
  stop_pid_file "$1/prometheus.pid"
  stop_pid_file "$1/exporter.pid"
}

backfill() {
  local dir=$1 dataset=$2 stamp
  stamp="$dataset $(sha256sum "$here/gen_metrics.py" | cut -d' ' -f1)"
  if [ -d "$dir/tsdb" ] && [ "$(cat "$dir/tsdb.stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  rm -rf "$dir/tsdb" "$dir/tsdb.new" "$dir/tsdb.stamp"
  "$python" "$here/gen_metrics.py" "$dataset" "$dir/data.om"
  promtool tsdb create-blocks-from openmetrics "$dir/data.om" "$dir/tsdb.new" >"$dir/backfill.log"
  rm -f "$dir/data.om"
  mv "$dir/tsdb.new" "$dir/tsdb"
  echo "$stamp" >"$dir/tsdb.stamp"
}

start() {
  local dir=$1 port=$2 dataset=$3 target="" tenants="" arg
  shift 3
  for arg in "$@"; do
    case "$arg" in
      --tenants=*) tenants=${arg#--tenants=} ;;
      *) [ -z "$target" ] || usage; target=$arg ;;
    esac
  done
  case "$dataset" in full | p1-only) ;; *) usage ;; esac
  for arg in "$port" ${tenants:+"$tenants"}; do
    require_port "$arg"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if alive "$dir"; then
    if [ "$(cat "$dir/instance" 2>/dev/null)" = "$port $dataset $target $tenants" ] &&
      ready "$port"; then
      return 0
    fi
    stop "$dir"
  fi
  require_free_port "$port"
  {
    echo "global: {scrape_interval: 15s}"
    if [ -z "$target$tenants" ]; then echo "scrape_configs: []"; else echo "scrape_configs:"; fi
    if [ -n "$target" ]; then
      echo "  - {job_name: scopegate, scrape_interval: 5s," \
        "static_configs: [{targets: [\"$target\"]}]}"
    fi
    if [ -n "$tenants" ]; then
      cat <<EOF
  - job_name: tenants-text
    scrape_interval: 1s
    static_configs: [{targets: ["127.0.0.1:$tenants"]}]
  - job_name: tenants-openmetrics
    scrape_interval: 1s
    metrics_path: /openmetrics
    static_configs: [{targets: ["127.0.0.1:$tenants"]}]
rule_files: ["$here/tenant_rules.yml"]
EOF
    fi
  } >"$dir/prometheus.yml"
  stop_pid_file "$dir/exporter.pid"
  if [ -n "$tenants" ]; then
    setsid "$python" "$here/tenant_exporter.py" --port "$tenants" </dev/null \
      >"$dir/exporter.log" 2>&1 &
    echo $! >"$dir/exporter.pid"
  fi
  backfill "$dir" "$dataset"
  setsid prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
    --storage.tsdb.retention.time=100y --web.listen-address="127.0.0.1:$port" \
    </dev/null >"$dir/prometheus.log" 2>&1 &
  echo $! >"$dir/prometheus.pid"
  echo "$port $dataset $target $tenants" >"$dir/instance"
  for _ in $(seq 200); do
    alive "$dir" || break
    if ready "$port" && { [ -z "$tenants" ] || exporter_ready "$tenants"; }; then
      return 0
    fi
    sleep 0.05
  done
  tell_failure "Prometheus on port $port (or its exporter) did not become ready" \
    "$dir/prometheus.log" 20
  stop "$dir"
  exit 1
}

case "${1:-}" in
  start) [ $# -ge 4 ] && [ $# -le 6 ] || usage; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
