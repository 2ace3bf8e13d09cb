#!/usr/bin/env bash
# Runs a real VictoriaMetrics (single node) on loopback over the test data of gen_metrics.py,
# for the tests that put a Prometheus-compatible engine behind Scopegate. It serves the query
# API at / and under /prometheus.
#
#   victoria.sh start DIR PORT DATASET [--auth=USER:PASSWORD]
#                         DATASET is "full" or "p1-only" (see gen_metrics.py); with --auth,
#                         every request must carry that HTTP Basic credential
#   victoria.sh stop DIR
#
# DIR holds everything: the storage, the log, the PID file. The data is imported once through
# POST /api/v1/import/prometheus (text exposition, millisecond timestamps) and the storage is
# reused while the generator and the data set are unchanged. Start returns once every imported
# sample is searchable. The data ends at 1700000000, years before now: the retention is 100
# years, or the engine drops it as it arrives.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
end=1700000000

usage() {
  echo "usage: $0 start DIR PORT DATASET [--auth=USER:PASSWORD] | stop DIR" >&2
  exit 2
}

auth=""  # USER:PASSWORD when the instance demands it

# curl with the instance's credential, if any.
ask() { if [ -n "$auth" ]; then curl -u "$auth" "$@"; else curl "$@"; fi; }

# shellcheck source=processes.sh
. "$here/processes.sh"

alive() { [ -f "$1/victoria.pid" ] && running "$(cat "$1/victoria.pid")"; }

healthy() { ask -sf -o /dev/null --max-time 1 "http://127.0.0.1:$1/health"; }

# The number of samples the engine finds in the data's two hours.
searchable_samples() {
  ask -sf --max-time 5 "http://127.0.0.1:$1/api/v1/query" \
    --data-urlencode 'query=sum(count_over_time({__name__=~".+"}[3h]))' \
    --data-urlencode "time=$end" |
    "$python" -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]
print(int(float(r[0]["value"][1])) if r else 0)'
}

# Writes DIR/import.txt (gen_metrics.py's samples as text exposition lines, timestamps in
# milliseconds) and DIR/samples (their count), unless they are current.
prepare() {
  local dir=$1 dataset=$2 stamp
  stamp="$dataset $(sha256sum "$here/gen_metrics.py" | cut -d' ' -f1)"
  if [ -f "$dir/import.txt" ] && [ "$(cat "$dir/data.stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  rm -rf "$dir/data" "$dir/imported" "$dir/data.stamp"
  "$python" "$here/gen_metrics.py" "$dataset" "$dir/data.om"
  # A sample line ends in its timestamp in seconds; comment lines (# TYPE, # EOF) go.
  sed -E -e '/^#/d' -e 's/ ([0-9]+)$/ \1000/' "$dir/data.om" >"$dir/import.txt"
  rm -f "$dir/data.om"
  wc -l <"$dir/import.txt" | tr -d ' ' >"$dir/samples"
  echo "$stamp" >"$dir/data.stamp"
}

stop() { stop_pid_file "$1/victoria.pid"; }

start() {
  local dir=$1 port=$2 dataset=$3 want got="" credential=()
  case "${4:-}" in
    "") ;;
    --auth=?*:*) auth=${4#--auth=} ;;
    *) usage ;;
  esac
  [ -z "$auth" ] || credential=(-httpAuth.username="${auth%%:*}" -httpAuth.password="${auth#*:}")
  case "$dataset" in full | p1-only) ;; *) usage ;; esac
  require_port "$port"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if alive "$dir"; then
    if [ "$(cat "$dir/instance" 2>/dev/null)" = "$port $dataset $auth" ] && healthy "$port"; then
      return 0
    fi
    stop "$dir"
  fi
  require_free_port "$port"
  prepare "$dir" "$dataset"
  # A storage whose import did not finish may hold part of it: start it anew.
  [ -f "$dir/imported" ] || rm -rf "$dir/data"
  # No response cache: a query asked before the import ended would otherwise be remembered.
  setsid victoria-metrics -storageDataPath="$dir/data" -retentionPeriod=100y \
    -httpListenAddr="127.0.0.1:$port" -search.disableCache "${credential[@]}" \
    </dev/null >"$dir/victoria.log" 2>&1 &
  echo $! >"$dir/victoria.pid"
  echo "$port $dataset $auth" >"$dir/instance"
  for _ in $(seq 200); do
    alive "$dir" || break
    healthy "$port" && break
    sleep 0.05
  done
  if alive "$dir" && healthy "$port" && [ ! -f "$dir/imported" ]; then
    if ask -sf --max-time 60 -o /dev/null --data-binary @"$dir/import.txt" \
      "http://127.0.0.1:$port/api/v1/import/prometheus"; then
      touch "$dir/imported"
    fi
  fi
  # Imported rows become searchable once flushed from the engine's buffers.
  want=$(cat "$dir/samples")
  for _ in $(seq 100); do
    if ! alive "$dir" || [ ! -f "$dir/imported" ]; then break; fi
    ask -sf -o /dev/null --max-time 5 "http://127.0.0.1:$port/internal/force_flush" || true
    got=$(searchable_samples "$port" || true)
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  tell_failure "VictoriaMetrics on port $port did not become ready with $want samples (found ${got:-none})" \
    "$dir/victoria.log" 20
  stop "$dir"
  exit 1
}

case "${1:-}" in
  start) [ $# -ge 4 ] && [ $# -le 5 ] || usage; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
