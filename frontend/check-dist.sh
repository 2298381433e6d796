#!/usr/bin/env bash
# Fails when the committed dist/ is not what the sources build: the C++ build embeds dist/ as
# it stands, so a source change without a rebuilt dist/ would ship the old page.
set -euo pipefail
cd "$(dirname "$0")"
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT
npm run --silent build -- --outDir "$fresh" --logLevel warn
if diff -r "$fresh" dist; then
  echo "dist/ is what the sources build"
else
  echo "dist/ is stale: run 'npm run build' in frontend/ and commit dist/" >&2
  exit 1
fi
