#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, test PKI as the trusted issuers, the
# fault-injecting PKCS#11 test module as the token modules, DevTools on) and runs every test,
# then scans everything the run wrote (test output, the program's logs) for the test secrets.
# Extra arguments go to ctest (e.g. -R Token).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/test-build.sh

build="$PWD/build-test"
configure_test_build "$build" Debug ON
cmake --build "$build" -j"$(nproc)"
export ORVEL_TEST_LOGS="$build/test-logs"
rm -rf "$ORVEL_TEST_LOGS"
status=0
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@") || status=$?
python3 tools/secret_scan.py "$build/Testing/Temporary/LastTest.log" "$ORVEL_TEST_LOGS" || status=1
exit "$status"
