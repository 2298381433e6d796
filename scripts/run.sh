#!/usr/bin/env bash
# Builds the release program and runs it; arguments go to the program (e.g. -addr, -origins).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/orvel-client "$@"
