#!/bin/bash
# Runs the generated completion scripts in real bash and zsh against a program named
# scopegate. Usage: completion_scripts_test.sh <path to the scopegate program>
set -u
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ "$(basename "$bin")" = scopegate ] || { echo "the program must be named scopegate"; exit 2; }
export PATH="$(dirname "$bin"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

scopegate --completion-script-bash > "$work/bash" || fail "bash script exit status"
scopegate --completion-script-zsh > "$work/zsh" || fail "zsh script exit status"

# bash: the function fills COMPREPLY from the words before the cursor.
bash_complete() {  # <expected COMPREPLY> <cursor index> <words...>
  local want=$1 cword=$2
  shift 2
  local got
  got=$(bash --norc --noprofile -c '
    source "$1" || exit 3
    complete -p scopegate | grep -qx "complete -F _scopegate_bash_autocomplete scopegate" || exit 4
    COMP_CWORD=$2; shift 2; COMP_WORDS=("$@")
    _scopegate_bash_autocomplete || exit 5
    echo "${COMPREPLY[*]}"' _ "$work/bash" "$cword" "$@") || fail "bash run for $* ended with $?"
  [ "$got" = "$want" ] || fail "bash [$*] at $cword: got [$got], want [$want]"
}
bash_complete "--listen-address" 1 scopegate --lis
bash_complete "--listen-address --log-level" 1 scopegate --l
bash_complete "--cache-max-size --cache-item-ttl" 2 scopegate --help --cache
bash_complete "--help --listen-address --keystone-address --keystone-auth-url --backend-auth-url --prometheus-address --cache-max-size --cache-item-ttl --log-level" 1 scopegate --
bash_complete "" 1 scopegate ""
bash_complete "" 2 scopegate --listen-address ""
bash_complete "" 1 scopegate --help-man
bash_complete "" 1 scopegate --log-level  # a complete name offers nothing more
# The cursor in the middle: only the words up to it count.
bash_complete "--keystone-address --keystone-auth-url" 1 scopegate --key --help

# zsh: an interactive shell completes a typed word with TAB, through its bash emulation.
# (The space zsh puts after a completed word goes again when the cursor moves on.)
cat > "$work/drive.zsh" <<'ZSH'
# drive.zsh <script> <typed text> <text the TAB should insert>: prints the command line as it
# stands once zsh has echoed the inserted text (or waits until killed if it never does).
zmodload zsh/zpty || exit 3
zpty z 'zsh -f -i' || exit 4
zpty -w z "PS1='> '; source ${(q)1} 2>/dev/null"
zpty -w -n z "$2"$'\t'
zpty -r z out "*${(b)3}*" || exit 5
# Put a command in front of the completed line that prints it, and run that.
zpty -w z $'\C-aprint -r -- LINE:'
zpty -r z out '*LINE:*'$'\n' || exit 6
zpty -d z
line=${out##*LINE:}
print -r -- "${line%%[[:cntrl:]]*}"
ZSH
zsh_complete() {  # <typed text> <expected line after TAB>
  local got
  got=$(timeout 30 zsh -f "$work/drive.zsh" "$work/zsh" "$1" "${2#"$1"}") ||
    fail "zsh run for [$1] ended with $?"
  [ "$got" = "$2" ] || fail "zsh [$1]: got [$got], want [$2]"
}
zsh_complete "scopegate --lis" "scopegate --listen-address"
zsh_complete "scopegate --log-l" "scopegate --log-level"
zsh_complete "scopegate --help --cache-i" "scopegate --help --cache-item-ttl"

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all completion checks passed"
