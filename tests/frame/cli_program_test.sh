#!/bin/bash
# Runs a scopegate program (the real binary or the command-line driver) through the
# command-line outcomes that end the process, checking output, failure lines and status.
# Usage: cli_program_test.sh <program> <testdata dir>
set -u
bin=$1
data=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect <status> <expected stdout file or -> <expected stderr file or -> <args...>
expect() {
  local status=$1 out=$2 err=$3
  shift 3
  COLUMNS=80 "$bin" "$@" > "$work/out" 2> "$work/err" < /dev/null
  local got=$?
  [ "$got" = "$status" ] || fail "[$*] exit status $got, want $status"
  [ "$out" = - ] && out=/dev/null
  [ "$err" = - ] && err=/dev/null
  cmp -s "$work/out" "$out" || fail "[$*] stdout differs: $(head -c 200 "$work/out")"
  cmp -s "$work/err" "$err" || fail "[$*] stderr differs: $(head -c 200 "$work/err")"
}

parse_failure() {  # writes the two failure lines of a parse-stage failure
  printf 'Error parsing commandline arguments: %s\nscopegate: error: %s\n' "$1" "$1" > "$work/want"
}
value_failure() {  # the failure line and the usage text of a value-stage failure
  { printf 'Error parsing commandline arguments: %s\n' "$1"; cat "$data/usage80.txt"; } > "$work/want"
}

expect 0 - "$data/usage80.txt" --help
expect 0 - "$data/usage80.txt" --no-help --log-level=bogus
expect 0 "$data/usage80.txt" - --help-long
expect 0 "$data/man.txt" - --help-man --bogus
parse_failure "unknown long flag '--bogus'"
expect 1 - "$work/want" --bogus --help-man
parse_failure "unknown short flag '-h'"
expect 1 - "$work/want" -h
parse_failure "unexpected serve"
expect 1 - "$work/want" serve
value_failure 'strconv.ParseFloat: parsing "ten": invalid syntax'
expect 1 - "$work/want" --cache-max-size=ten
value_failure "flag 'listen-address' cannot be repeated"
expect 1 - "$work/want" --listen-address=:8080 --listen-address=:9090
value_failure "unrecognized log level: INFO"
expect 1 - "$work/want" --log-level=INFO
printf -- '--help\n--listen-address\n--keystone-address\n--keystone-auth-url\n--backend-auth-url\n--prometheus-address\n--cache-max-size\n--cache-item-ttl\n--log-level' > "$work/want"
expect 0 "$work/want" - --completion-bash --lis
printf -- '--bogus\n# note\n' > "$work/args"
parse_failure "unknown long flag '--bogus'"
expect 1 - "$work/want" "@$work/args"
printf -- "@$work/self\n" > "$work/self"
parse_failure "failed to read arguments from \"$work/self\": argument files nested more than 16 deep"
expect 1 - "$work/want" "@$work/self"

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line checks passed"
