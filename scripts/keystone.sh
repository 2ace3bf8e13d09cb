#!/usr/bin/env bash
# Runs a real Keystone (sqlite, fernet tokens) on loopback behind TLS, for tests and the demo.
#
#   keystone.sh start DIR PORT                   set up DIR once, serve https://127.0.0.1:PORT;
#                                                prints the test CA's path (for SSL_CERT_FILE)
#   keystone.sh stop DIR
#   keystone.sh token DIR USER PASSWORD PROJECT  prints a project-scoped token
#
# DIR holds the test CA (ca.pem), the server certificate, keystone.conf, the database, the key
# repositories, users.json (random passwords, mode 600), the uwsgi log, the PID file and
# requests.log (one JSON line per request Keystone served; see keystone_app.py).
# Identities: see keystone_setup.py.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3

usage() {
  echo "usage: $0 start DIR PORT | stop DIR | token DIR USER PASSWORD PROJECT" >&2
  exit 2
}

# shellcheck source=processes.sh
. "$here/processes.sh"

alive() { [ -f "$1/uwsgi.pid" ] && running "$(cat "$1/uwsgi.pid")"; }

ready() {
  curl -sf -o /dev/null --max-time 2 --cacert "$1/ca.pem" "https://127.0.0.1:$(cat "$1/port")/v3"
}

stop() {
  local dir=$1 pid
  [ -f "$dir/uwsgi.pid" ] || return 0
  pid=$(cat "$dir/uwsgi.pid")
  # uwsgi runs in its own process group (setsid) and its shutdown waits a second or more for
  # the worker; nothing in it needs a clean exit, so end the whole group at once.
  kill -KILL -- "-$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    running "$pid" || break
    sleep 0.02
  done
  rm -f "$dir/uwsgi.pid"
}

make_certs() {
  local dir=$1
  [ -f "$dir/server.pem" ] && return 0
  (
    cd "$dir"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=Scopegate test CA" -keyout ca.key -out ca.pem \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      2>/dev/null
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
    printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem 2>/dev/null
    rm -f server.csr server.ext ca.srl
    chmod 644 ca.pem server.pem
  )
}

write_config() {
  local dir=$1 port=$2
  mkdir -p -m 700 "$dir/fernet-keys" "$dir/fernet-receipts" "$dir/credential-keys"
  cat >"$dir/keystone.conf" <<EOF
[DEFAULT]
log_file = $dir/keystone.log
[database]
connection = sqlite:///$dir/keystone.db
[token]
provider = fernet
expiration = 3600
[fernet_tokens]
key_repository = $dir/fernet-keys
[fernet_receipts]
key_repository = $dir/fernet-receipts
[credential]
key_repository = $dir/credential-keys
[identity]
password_hash_rounds = 4
EOF
  # One process with one thread: sqlite locks otherwise. The TLS socket closes after each
  # answer, so say so.
  cat >"$dir/uwsgi.ini" <<EOF
[uwsgi]
plugins = python3
https-socket = 127.0.0.1:$port,$dir/server.pem,$dir/server.key
master = true
processes = 1
threads = 1
die-on-term = true
no-orphans = true
need-app = true
wsgi-file = $here/keystone_app.py
env = OS_KEYSTONE_CONFIG_FILES=$dir/keystone.conf
env = KEYSTONE_REQUEST_LOG=$dir/requests.log
add-header = Connection: close
EOF
}

start() {
  local dir=$1 port=$2
  require_port "$port"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if alive "$dir"; then
    if [ "$(cat "$dir/port" 2>/dev/null)" = "$port" ] && ready "$dir"; then
      echo "$dir/ca.pem"
      return 0
    fi
    stop "$dir"
  fi
  require_free_port "$port"
  make_certs "$dir"
  write_config "$dir" "$port"
  if [ ! -f "$dir/setup.done" ]; then
    rm -f "$dir/keystone.db"
    "$python" "$here/keystone_setup.py" "$dir" "$port" >"$dir/setup.log" 2>&1 || {
      tell_failure "set-up failed" "$dir/setup.log" 30
      exit 1
    }
    touch "$dir/setup.done"
  fi
  echo "$port" >"$dir/port"
  : >"$dir/requests.log"
  setsid uwsgi --ini "$dir/uwsgi.ini" </dev/null >"$dir/uwsgi.log" 2>&1 &
  echo $! >"$dir/uwsgi.pid"
  for _ in $(seq 300); do
    alive "$dir" || break
    if ready "$dir"; then
      echo "$dir/ca.pem"
      return 0
    fi
    sleep 0.05
  done
  tell_failure "Keystone on port $port did not become ready" "$dir/uwsgi.log" 30
  stop "$dir"
  exit 1
}

token() {
  local dir=$1 user=$2 password=$3 project=$4 body
  body=$("$python" -c 'import json,sys; u,p,pr=sys.argv[1:]; print(json.dumps({"auth":{
    "identity":{"methods":["password"],"password":{"user":{"name":u,"domain":{"id":"default"},"password":p}}},
    "scope":{"project":{"name":pr,"domain":{"id":"default"}}}}}))' "$user" "$password" "$project")
  curl -s -D - -o /dev/null --max-time 10 --cacert "$dir/ca.pem" \
    -H "Content-Type: application/json" --data-binary @- \
    "https://127.0.0.1:$(cat "$dir/port")/v3/auth/tokens" <<<"$body" |
    tr -d '\r' | awk -F': ' 'tolower($1)=="x-subject-token" {print $2; found=1} END {exit !found}'
}

case "${1:-}" in
  start) [ $# -eq 3 ] || usage; start "$2" "$3" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  token) [ $# -eq 5 ] || usage; token "$2" "$3" "$4" "$5" ;;
  *) usage ;;
esac
