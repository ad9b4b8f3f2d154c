#!/usr/bin/env bash
# Regenerates connector/static/ and connector/templates/_icons.html from the npm packages pinned
# in scripts/assets/package-lock.json (codemirror, fonts, icon sets) and renders the brand images
# of scripts/assets/brand/ to PNG with Debian's chromium. The output is committed: run this only
# after changing a package version, the icon list or a brand drawing, and commit the result.
set -euo pipefail
cd "$(dirname "$0")/assets"
npm ci --no-audit --no-fund --loglevel=error
node build-static.mjs
