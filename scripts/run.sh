#!/usr/bin/env bash
# Installs what the agent needs, builds it (optimised) and starts it in the current folder. The
# console answers on http://localhost:8081 (LOCAL_PORT changes it); Ctrl+C stops the agent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONNECTOR_TESTS=OFF >/dev/null
ninja -C "$build_dir"

exec "$build_dir/brevandor-connector"
