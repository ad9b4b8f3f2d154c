#!/usr/bin/env bash
# Installs every Debian package the agent's build, its tests and its benchmarks need.
# Idempotent and non-interactive; run as root (or through sudo).
#   scripts/install-deps.sh          build + run-time packages
#   scripts/install-deps.sh --test   also the test services (PostgreSQL, MariaDB, ClickHouse, Firebird),
#                                    chromium and Node for the browser tests, and tools
set -euo pipefail

want_test=0
for arg in "$@"; do
  case "$arg" in
    --test) want_test=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

build_pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld git ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev libfmt-dev libre2-dev libicu-dev uuid-dev libyaml-cpp-dev
  libpq-dev libmariadb-dev unixodbc-dev tdsodbc freetds-dev firebird-dev libmozjs-102-dev liblz4-dev zlib1g-dev
  golang-go golang-github-traefik-yaegi-dev golang-starlark-dev
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  postgresql postgresql-client mariadb-server mariadb-client clickhouse-server clickhouse-client
  firebird3.0-server firebird3.0-utils
  procps iproute2 curl wrk
  chromium chromium-driver fonts-dejavu-core
)
# The browser tests run on Node's test runner; a machine without Node gets Debian's.
if ! command -v node >/dev/null 2>&1; then test_pkgs+=(nodejs npm); fi

pkgs=("${build_pkgs[@]}")
if [ "$want_test" = 1 ]; then pkgs+=("${test_pkgs[@]}"); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # The Firebird server's package asks for a SYSDBA password while it installs: answer it with a
  # random one (the tests run a server of their own with its own users; the system's instance is
  # never used).
  if [[ " ${missing[*]} " == *" firebird3.0-server "* ]]; then
    fb_pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
    echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $fb_pw" |
      $SUDO debconf-set-selections
    echo "firebird3.0-server shared/firebird/sysdba_password/new_password password $fb_pw" |
      $SUDO debconf-set-selections
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "all packages present"
fi
