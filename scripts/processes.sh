# Process helpers shared by the scripts that start servers; source it.

# A process that has exited but is not yet reaped (a zombie: whoever adopted it reaps lazily)
# counts as gone.
running() { [[ $1 =~ ^[0-9]+$ ]] && [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# Stops the process whose PID FILE holds: SIGTERM, up to 5 s of grace, then SIGKILL; removes FILE.
stop_pid_file() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      running "$pid" || break
      sleep 0.05
    done
    running "$pid" && kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

# Exits with status 2 and a line naming the calling script unless PORT is a port below 32768
# (the servers of the tests and the demo stay out of the ephemeral range).
require_port() {
  [[ $1 =~ ^[0-9]+$ ]] && [ "$1" -gt 0 ] && [ "$1" -lt 32768 ] && return 0
  echo "$(basename "$0"): port must be in 1..32767 (got $1)" >&2
  exit 2
}

# Exits with status 1 and a line naming the calling script when something answers HTTP on
# PORT of loopback already.
require_free_port() {
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" || return 0
  echo "$(basename "$0"): port $1 is already in use" >&2
  exit 1
}

# Writes a line naming the calling script and WHAT went wrong, then the last LINES lines of
# LOG, to standard error.
tell_failure() {  # what log lines
  echo "$(basename "$0"): $1; log follows" >&2
  tail -n "$3" "$2" >&2 || true
}
