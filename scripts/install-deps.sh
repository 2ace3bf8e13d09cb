#!/usr/bin/env bash
# Installs every build, test and benchmark dependency from Debian 12's packages. Idempotent:
# packages already present are skipped, so a second run costs one dpkg query.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build make pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev zlib1g-dev libre2-dev libutf8proc-dev liburing-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev prometheus-cpp-dev
  clang libclang-rt-14-dev
)
test_pkgs=(
  prometheus victoria-metrics openssl curl python3 zsh bash-completion procps
  python3-keystone uwsgi-core uwsgi-plugin-python3
  nginx-light wrk
)

missing=()
for p in "${build_pkgs[@]}" "${test_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Boost 1.74 -dev packages conflict with 1.81's; drop them if some other tool pulled them in.
if dpkg-query -W -f='${Status}' libboost1.74-dev 2>/dev/null | grep -q 'installed'; then
  apt-get remove -y -qq libboost1.74-dev
fi
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Debian's prometheus and victoria-metrics packages try to start a system service (listening
# on every address); we run our own instances.
for service in prometheus victoria-metrics; do
  if [ -x "/etc/init.d/$service" ] && [ -f "/run/$service/$service.pid" ]; then
    "/etc/init.d/$service" stop || true
  fi
done
