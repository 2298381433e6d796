#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, test PKI as the trusted issuers, the
# fault-injecting PKCS#11 test module as the token modules, DevTools on) and runs every test.
# Extra arguments go to ctest (e.g. -R Token).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/test-build.sh

build="$PWD/build-test"
configure_test_build "$build" Debug ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
