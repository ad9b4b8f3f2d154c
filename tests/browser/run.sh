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
# Every page has its own file of tests; two run at a time, each with its own agent and browser.
exec node --test --test-concurrency=2 --test-reporter=spec ./*.test.mjs
