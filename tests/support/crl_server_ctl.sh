#!/usr/bin/env bash
# Starts or stops the test CRL server for a ctest run (a test fixture).
#   crl_server_ctl.sh start PKI_DIR STATE_DIR | stop PKI_DIR STATE_DIR
set -euo pipefail
action=$1 pki=$2 state=$3
mkdir -p "$state"
case "$action" in
  start)
    if [[ -f "$state/crl_server.pid" ]] && kill -0 "$(cat "$state/crl_server.pid")" 2>/dev/null; then exit 0; fi
    nohup /usr/bin/python3 "$(dirname "$0")/crl_server.py" "$pki" >"$state/crl_server.log" 2>&1 &
    echo $! >"$state/crl_server.pid"
    for _ in $(seq 100); do
      grep -q ready "$state/crl_server.log" 2>/dev/null && exit 0
      sleep 0.1
    done
    echo "CRL server did not start:" >&2
    cat "$state/crl_server.log" >&2
    exit 1
    ;;
  stop)
    [[ -f "$state/crl_server.pid" ]] && kill "$(cat "$state/crl_server.pid")" 2>/dev/null || true
    rm -f "$state/crl_server.pid"
    ;;
esac
