#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, test PKI as the trusted issuers, the
# fault-injecting PKCS#11 test module as the token modules, DevTools on) and runs every test.
# Extra arguments go to ctest (e.g. -R Token).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build="$PWD/build-test"
pki="$build/pki"
if [[ ! -f "$pki/manifest.json" || tools/pki.py -nt "$pki/manifest.json" ]]; then
  rm -rf "$pki"
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  /usr/bin/python3 tools/pki.py test "$pki" --crl-base "http://127.0.0.1:$port"
fi

p11="$build/tests/p11"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DORVEL_BUILD_TESTS=ON -DORVEL_SANITIZE=ON -DORVEL_ENABLE_DEVTOOLS=ON \
  -DORVEL_TRUSTED_CHAINS_DIR="$pki/chains" \
  -DORVEL_PKCS11_MODULES="$p11/libvendor_a.so;$p11/libvendor_b.so;$p11/libvendor_c.so" \
  -DORVEL_PKCS11_FALLBACK_MODULE="$p11/libvendor_fallback.so" \
  -DORVEL_ALLOWED_ORIGINS="https://allowed.orvel.test" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
