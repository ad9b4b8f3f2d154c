#!/usr/bin/env bash
# Installs what the tests need, builds the agent and its tests, starts the test databases on
# loopback, runs every test, and stops the databases again.
#   scripts/test.sh            everything
#   BUILD_DIR=... JOBS=...     override the build folder (default build-test) and parallelism
#   SANITIZE=0                 build without AddressSanitizer and UndefinedBehaviorSanitizer
#                              (on by default: any finding fails the test that meets it)
#   KEEP_TEST_DATA=1           reuse the test databases' data folder of the last run and keep it
#                              afterwards (by default each run starts from empty servers, so a
#                              run that was cut short cannot leave tables that break the next)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh --test
# The browser tests' npm packages, exactly as the lockfile pins them.
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

build_dir=${BUILD_DIR:-build-test}
jobs=${JOBS:-$(nproc)}
sanitize=ON
if [ "${SANITIZE:-1}" = 0 ]; then sanitize=OFF; fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCONNECTOR_TESTS=ON -DCONNECTOR_BENCH=ON \
  -DCONNECTOR_SANITIZE="$sanitize" >/dev/null
ninja -C "$build_dir" -j "$jobs"

services_env="$root/$build_dir/test-services.env"
if [ -x scripts/test-services.sh ]; then
  if [ "${KEEP_TEST_DATA:-0}" = 1 ]; then
    trap 'scripts/test-services.sh stop "$services_env" || true' EXIT
  else
    scripts/test-services.sh clean
    trap 'scripts/test-services.sh stop "$services_env" || true; scripts/test-services.sh clean || true' EXIT
  fi
  scripts/test-services.sh start "$services_env"
  # shellcheck disable=SC1090
  set -a; . "$services_env"; set +a
  export CONNECTOR_REQUIRE_SERVICES=1
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure --timeout 600
