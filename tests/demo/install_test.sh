#!/usr/bin/env bash
# `make install`'s layout, and the generated man page and completion scripts put to use:
# bash's `complete -p` and a completion run, zsh's compinit in a clean shell, the README's
# flag block equal to the binary's usage text.
set -euo pipefail
bin=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
dest=$(mktemp -d /tmp/scopegate-install-XXXXXX)
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

bash "$top/scripts/install.sh" "$bin" "$dest" /usr
root=$dest/usr
for f in bin/scopegate share/man/man1/scopegate.1 share/bash-completion/completions/scopegate \
  share/zsh/site-functions/_scopegate lib/systemd/system/scopegate.service; do
  [ -s "$root/$f" ] || fail "$f not installed"
done
grep -q '^ExecStart=/usr/bin/scopegate --enable-feature=graceful-shutdown @/etc/scopegate/args$' "$root/lib/systemd/system/scopegate.service" ||
  fail "unit does not start the installed binary"
head -n 1 "$root/share/man/man1/scopegate.1" | grep -qx '.TH scopegate 1  ""' || fail "man page title"
if command -v groff >/dev/null; then
  groff -man -Tascii "$root/share/man/man1/scopegate.1" 2>&1 | grep -q 'Address to listen on.' || fail "man page does not render"
fi

# bash: the script registers its function, and completing "--li" offers --listen-address.
PATH="$root/bin:$PATH" bash --norc --noprofile -c '
  source "$1"
  complete -p scopegate | grep -q -- "-F _scopegate_bash_autocomplete scopegate" || exit 11
  COMP_WORDS=(scopegate --li); COMP_CWORD=1
  _scopegate_bash_autocomplete
  [ "${COMPREPLY[*]}" = "--listen-address" ] || { echo "COMPREPLY=${COMPREPLY[*]}"; exit 12; }
' _ "$root/share/bash-completion/completions/scopegate" || fail "bash completion"

# zsh: compinit in a clean shell picks the function up from fpath.
if command -v zsh >/dev/null; then
  PATH="$root/bin:$PATH" zsh -f -c '
    fpath=("$1" $fpath)
    autoload -U compinit && compinit -u -d "$2/zcompdump"
    source "$1/_scopegate"
    [[ -n ${_comps[scopegate]} ]] || exit 21
  ' _ "$root/share/zsh/site-functions" "$dest" || fail "zsh completion"
fi

# The README's flag block is the binary's own usage text at 80 columns.
expected=$(COLUMNS=80 "$bin" --help 2>&1)
actual=$(sed -n '/<!-- flags:begin -->/,/<!-- flags:end -->/p' "$top/README.md" | sed '1,2d;$d' | sed '$d')
[ "$expected" = "$actual" ] || { diff <(echo "$expected") <(echo "$actual"); fail "README flags differ from --help (run scripts/readme-flags.sh)"; }
echo "install test passed"
