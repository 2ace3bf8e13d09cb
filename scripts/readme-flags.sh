#!/usr/bin/env bash
# Rewrites the flag block of README.md from the binary's own usage text, so that the README
# can never drift from the flags. Usage: scripts/readme-flags.sh [path/to/scopegate]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/scopegate}
usage=$(COLUMNS=80 "$bin" --help 2>&1)
/usr/bin/python3 - "$usage" <<'PY'
import re, sys
usage = sys.argv[1]
text = open("README.md").read()
block = "<!-- flags:begin -->\n```\n" + usage.rstrip("\n") + "\n```\n<!-- flags:end -->"
text = re.sub(r"<!-- flags:begin -->.*?<!-- flags:end -->", lambda m: block, text, flags=re.S)
open("README.md", "w").write(text)
PY
