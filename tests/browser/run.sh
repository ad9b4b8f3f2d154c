#!/usr/bin/env bash
# Runs the console's browser tests (ctest calls it). Exit code 77 means skipped: node, the npm
# packages (npm ci in tests/browser) or chromium are missing; with CONNECTOR_REQUIRE_SERVICES=1
# (as in CI) that is a failure instead.
set -euo pipefail
cd "$(dirname "$0")"
missing=()
command -v node >/dev/null 2>&1 || missing+=("node")
[ -d node_modules/playwright-core ] || missing+=("the npm packages (run: npm ci in tests/browser)")
[ -x "${CHROMIUM_PATH:-/usr/bin/chromium}" ] || missing+=("chromium")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "browser tests need: ${missing[*]}"
  if [ "${CONNECTOR_REQUIRE_SERVICES:-}" = 1 ]; then exit 1; fi
  exit 77
fi
# The files of tests named (ctest names one per test), else every file, two at a time, each with
# its own agent and browser.
if [ "$#" -gt 0 ]; then
  exec node --test --test-reporter=spec "$@"
fi
exec node --test --test-concurrency=2 --test-reporter=spec ./*.test.mjs
