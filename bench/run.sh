#!/usr/bin/env bash
# Builds the benchmark programs optimised and without sanitizers, and runs them.
#   bash bench/run.sh [pdf size in MB]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/test-build.sh

build="$PWD/build-bench"
configure_test_build "$build" Release OFF
cmake --build "$build" -j"$(nproc)" --target card_bench pdf_bench pdf_service_bench revocation_bench token_bench service_bench verify_bench vendor_a vendor_b vendor_c vendor_fallback
# The stamp script's engine is a build setting: the positioned request is measured in a second
# build that stamps with it (the same objects but those that read the setting, through ccache).
build_python="$PWD/build-bench-python"
configure_test_build "$build_python" Release OFF -DORVEL_STAMP_ENGINE=python
cmake --build "$build_python" -j"$(nproc)" --target pdf_service_bench vendor_a vendor_b vendor_c vendor_fallback
bash tests/support/crl_server_ctl.sh start "$build/pki" "$build/crl-server"
trap 'bash tests/support/crl_server_ctl.sh stop "$build/pki" "$build/crl-server"' EXIT
"$build/bench/token_bench"
"$build/bench/card_bench"
"$build/bench/service_bench"
"$build/bench/revocation_bench"
"$build/bench/pdf_bench" "${1:-100}"
"$build/bench/verify_bench" "${1:-100}"
"$build/bench/pdf_service_bench" 20 "${1:-100}"
"$build/bench/pdf_service_bench" --stamp 5
"$build_python/bench/pdf_service_bench" --stamp 5
