# Sourced by scripts/test.sh and bench/run.sh: makes the test PKI and configures a build
# whose token modules are the fault-injecting test module and whose trusted issuers and
# time-stamp roots are the test PKI's.  configure_test_build DIR BUILD_TYPE SANITIZE(ON|OFF) [CMAKE SETTING...]
configure_test_build() {
  local build=$1 type=$2 sanitize=$3
  shift 3
  local pki="$build/pki" p11="$build/tests/p11"
  if [[ ! -f "$pki/manifest.json" || tools/pki.py -nt "$pki/manifest.json" ]]; then
    rm -rf "$pki"
    # The CRL server binds this port at every test run, long after it was chosen: it is taken
    # below the system's range for outgoing connections, which could otherwise hold it by then.
    local port
    port=$(/usr/bin/python3 tools/free_port.py)
    /usr/bin/python3 tools/pki.py test "$pki" --crl-base "http://127.0.0.1:$port"
  fi
  # Through ccache where there is one: working copies and the clang check share its objects.
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  fi
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" \
    -DORVEL_BUILD_TESTS=ON -DORVEL_SANITIZE="$sanitize" -DORVEL_ENABLE_DEVTOOLS=ON \
    -DORVEL_TRUSTED_CHAINS_DIR="$pki/chains" -DORVEL_TRUSTED_TSA_DIR="$pki/tsa/roots" \
    -DORVEL_PKCS11_MODULES="$p11/libvendor_a.so;$p11/libvendor_b.so;$p11/libvendor_c.so" \
    -DORVEL_PKCS11_FALLBACK_MODULE="$p11/libvendor_fallback.so" \
    -DORVEL_ALLOWED_ORIGINS="https://allowed.orvel.test" "$@" >/dev/null
}
