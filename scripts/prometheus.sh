#!/usr/bin/env bash
# Runs a real Prometheus on loopback over backfilled, deterministic test data.
#
#   prometheus.sh start DIR PORT DATASET [TARGET]
#                         DATASET is "full" or "p1-only" (see gen_metrics.py); TARGET, a
#                         host:port, is scraped every 5 s as job "scopegate"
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
  echo "usage: $0 start DIR PORT DATASET [TARGET] | stop DIR" >&2
  exit 2
}

# shellcheck source=processes.sh
. "$here/processes.sh"

alive() { [ -f "$1/prometheus.pid" ] && running "$(cat "$1/prometheus.pid")"; }

ready() { curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$1/-/ready"; }

stop() { stop_pid_file "$1/prometheus.pid"; }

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
  local dir=$1 port=$2 dataset=$3 target=${4:-}
  case "$dataset" in full | p1-only) ;; *) usage ;; esac
  [[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 32768 ] || {
    echo "prometheus.sh: port must be in 1..32767 (got $port)" >&2
    exit 2
  }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if alive "$dir"; then
    if [ "$(cat "$dir/instance" 2>/dev/null)" = "$port $dataset $target" ] && ready "$port"; then
      return 0
    fi
    stop "$dir"
  fi
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
    echo "prometheus.sh: port $port is already in use" >&2
    exit 1
  fi
  if [ -n "$target" ]; then
    cat >"$dir/prometheus.yml" <<EOF
global: {scrape_interval: 15s}
scrape_configs:
  - {job_name: scopegate, scrape_interval: 5s, static_configs: [{targets: ["$target"]}]}
EOF
  else
    cat >"$dir/prometheus.yml" <<'EOF'
global: {scrape_interval: 15s}
scrape_configs: []
EOF
  fi
  backfill "$dir" "$dataset"
  setsid prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
    --storage.tsdb.retention.time=100y --web.listen-address="127.0.0.1:$port" \
    </dev/null >"$dir/prometheus.log" 2>&1 &
  echo $! >"$dir/prometheus.pid"
  echo "$port $dataset $target" >"$dir/instance"
  for _ in $(seq 200); do
    alive "$dir" || break
    if ready "$port"; then
      return 0
    fi
    sleep 0.05
  done
  echo "prometheus.sh: Prometheus on port $port did not become ready; log follows" >&2
  tail -n 20 "$dir/prometheus.log" >&2 || true
  stop "$dir"
  exit 1
}

case "${1:-}" in
  start) [ $# -eq 4 ] || [ $# -eq 5 ] || usage; start "$2" "$3" "$4" "${5:-}" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
