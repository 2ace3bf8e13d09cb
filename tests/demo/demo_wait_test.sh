#!/usr/bin/env bash
# The end of `make demo` (demo.sh wait) against a stand-in Scopegate (a sleep whose PID is in
# scopegate.pid): each way of ending it returns promptly with its status and its line, and
# leaves neither the waiter nor the stand-in running. No servers, no ports.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
demo=$top/scripts/demo.sh
# shellcheck source=SCRIPTDIR/../../scripts/processes.sh
. "$top/scripts/processes.sh"
root=$(mktemp -d /tmp/scopegate-demo-wait-XXXXXX)
started=()
cleanup() {
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
fail() {
  echo "FAIL ($case): $*"
  for f in out err; do [ ! -s "$dir/$f" ] || { echo "--- $f"; cat "$dir/$f"; }; done
  exit 1
}

# A fresh demo directory with a stand-in Scopegate and a waiter on it. Job control puts the
# waiter in its own process group with SIGINT at its default, as a terminal's foreground job.
start() {
  case=$1
  dir=$root/$case
  mkdir -p "$dir"
  echo "last words of $case" >"$dir/scopegate.log"
  sleep 1000 &
  gate=$!
  started+=("$gate")
  echo "$gate" >"$dir/scopegate.pid"
  set -m
  DEMO_DIR=$dir bash "$demo" wait >"$dir/out" 2>"$dir/err" &
  waiter=$!
  set +m
  started+=("$waiter")
  # The waiter has taken over once demo.pid names it; let it go round its loop once.
  for _ in $(seq 100); do
    [ "$(cat "$dir/demo.pid" 2>/dev/null)" = "$waiter" ] && break
    sleep 0.05
  done
  [ "$(cat "$dir/demo.pid" 2>/dev/null)" = "$waiter" ] || fail "the waiter did not write demo.pid"
  sleep 1.2
}

# The waiter must be gone within SECONDS (it does not spin), with exit status 0.
expect_return() {
  local seconds=$1 rc
  for _ in $(seq $((seconds * 10))); do
    running "$waiter" || break
    sleep 0.1
  done
  if running "$waiter"; then
    kill -KILL -- "-$waiter" 2>/dev/null || true
    fail "the waiter still runs after ${seconds} s"
  fi
  wait "$waiter" && rc=0 || rc=$?
  [ "$rc" = 0 ] || fail "the waiter exited with $rc"
  ! grep -q 'No such file' "$dir/err" || fail "the waiter read a missing file"
  [ ! -e "$dir/demo.pid" ] || fail "demo.pid left behind"
}

# It stopped Scopegate and said so, once.
expect_stopped() {
  [ "$(grep -c '^demo: stopping$' "$dir/out")" = 1 ] || fail "no single stop line"
  ! grep -q 'Scopegate exited' "$dir/err" || fail "a stop was taken for Scopegate exiting"
  ! running "$gate" || fail "the stand-in Scopegate still runs"
  [ ! -e "$dir/scopegate.pid" ] || fail "scopegate.pid left behind"
}

# `make demo-stop` from another terminal: stop returns, the waiter stops everything.
start demo_stop
DEMO_DIR=$dir timeout 40 bash "$demo" stop || fail "demo.sh stop failed or hung"
expect_return 5
expect_stopped

# Ctrl-C: SIGINT to the waiter's whole process group.
start ctrl_c
kill -INT -- "-$waiter"
expect_return 10
expect_stopped

# The PID file removed under the waiter (stopped by another hand, Scopegate still running):
# it ends the wait as a stop does instead of asking about the process of an empty PID.
start pid_file_removed
rm -f "$dir/scopegate.pid"
expect_return 5
grep -qx 'demo: stopping' "$dir/out" || fail "no stop line"
kill -TERM "$gate"

# Scopegate exiting on its own: the waiter shows its log's tail and stops the rest.
start gate_exited
kill -TERM "$gate"
expect_return 5
grep -qx 'demo: Scopegate exited; its log:' "$dir/err" || fail "no exit line"
grep -qx "last words of $case" "$dir/err" || fail "the log's tail is missing"
! grep -q 'demo: stopping' "$dir/out" || fail "Scopegate's exit was taken for a stop"
[ ! -e "$dir/scopegate.pid" ] || fail "scopegate.pid left behind"

echo "demo wait test passed"
